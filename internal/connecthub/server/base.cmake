# The base HTTP surface: router, security headers, JSON answers, base routes.
add_library(qx_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/security_headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base_handler.cpp)
target_link_libraries(qx_server PUBLIC qx_core qx_json qx_http)

qx_test(server_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base_handler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_json_test.cpp
  LIBS qx_server qx_http_fake)
