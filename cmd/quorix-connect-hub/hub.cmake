# The hub binary, build/quorix-connect-hub. Version and commit are fixed when
# it is built.
add_executable(quorix-connect-hub ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/run.cpp)
target_link_libraries(quorix-connect-hub PRIVATE qx_hub_device_config qx_server qx_http qx_flag)
target_compile_definitions(quorix-connect-hub PRIVATE QX_VERSION="${QX_VERSION}" QX_COMMIT="${QX_COMMIT}")
set_target_properties(quorix-connect-hub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
