# The device configuration step in a library of its own: reads the device
# configuration and composes the device API with the base routes.
add_library(qx_hub_device_config STATIC ${CMAKE_CURRENT_LIST_DIR}/device_config.cpp)
target_link_libraries(qx_hub_device_config PUBLIC qx_compose qx_registry_http qx_server qx_http qx_core)
