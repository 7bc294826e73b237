# The hub binary as a process: options, exit statuses, signals, shutdown and
# the base routes over a real socket.
qx_test(process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp TIMEOUT 120)
target_compile_definitions(process_test PRIVATE
  QX_HUB_BINARY="$<TARGET_FILE:quorix-connect-hub>" QX_VERSION="${QX_VERSION}" QX_COMMIT="${QX_COMMIT}")
add_dependencies(process_test quorix-connect-hub)
