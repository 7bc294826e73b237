# The device API on the real binary: the device configuration, both
# listeners, and a device's whole life against a loopback registry.
qx_test(device_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/device_flow_test.cpp
  LIBS qx_fake_registry qx_protocol qx_crypto qx_base64 qx_json
  TIMEOUT 300)
target_compile_definitions(device_process_test PRIVATE
  QX_HUB_BINARY="$<TARGET_FILE:quorix-connect-hub>")
add_dependencies(device_process_test quorix-connect-hub)
