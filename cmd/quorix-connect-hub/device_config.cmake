# The device configuration step in a library of its own, so the hub can be
# linked with the stand-in until the device API takes its place.
add_library(qx_hub_device_config STATIC ${CMAKE_CURRENT_LIST_DIR}/device_config_stub.cpp)
target_link_libraries(qx_hub_device_config PUBLIC qx_server qx_http qx_core)
