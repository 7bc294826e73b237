# The registry client and the loopback fake registry that tests run it against.
add_library(qx_registry_http STATIC ${CMAKE_CURRENT_LIST_DIR}/registry_http.cpp)
target_link_libraries(qx_registry_http PUBLIC qx_core qx_json qx_asio Boost::url)

add_library(qx_fake_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/fake_registry.cpp)
target_link_libraries(qx_fake_registry PUBLIC qx_asio)

qx_test(registry_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_http_test.cpp
  LIBS qx_registry_http qx_fake_registry TIMEOUT 600)
