# End to end: the registry, the hub and the device agent as real processes
# on loopback.
if(TARGET quorix-registry AND TARGET quorix-connect-hub AND TARGET quorix-device)
  qx_test(system_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_test.cpp
    LIBS qx_protocol qx_json TIMEOUT 300)
  add_dependencies(system_test quorix-registry quorix-connect-hub quorix-device)
  target_compile_definitions(system_test PRIVATE QX_BIN_DIR="${CMAKE_BINARY_DIR}")
endif()
