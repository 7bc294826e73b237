# The registry client and the loopback fake registry that tests run it against.
add_library(qx_fake_registry STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/fake_registry.cpp)
target_link_libraries(qx_fake_registry PUBLIC qx_asio)
