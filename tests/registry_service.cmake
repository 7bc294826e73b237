# The quorix-registry program as a process: start-up refusals, signals, and
# acknowledged samples surviving SIGKILL.
if(TARGET quorix-registry)
  qx_test(registry_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_service_test.cpp
    LIBS qx_registry_store TIMEOUT 180)
  target_compile_definitions(registry_service_test PRIVATE
    QX_REGISTRY_BINARY="$<TARGET_FILE:quorix-registry>")
  add_dependencies(registry_service_test quorix-registry)
endif()
