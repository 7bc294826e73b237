# The hub's handler with devices: base routes beside the device API.
add_library(qx_compose STATIC ${CMAKE_CURRENT_LIST_DIR}/compose.cpp)
target_link_libraries(qx_compose PUBLIC qx_server qx_devices)

qx_test(compose_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_test.cpp
  LIBS qx_compose qx_http_fake)
