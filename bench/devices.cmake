# The device API's costs: a session proof and a 65536-miner sample in
# process (beside the Ed25519 verification inside a proof), and the same
# end to end through the hub binary. bench/device_refusals.sh loads the cheap refusals.
if(benchmark_FOUND)
  add_executable(device_api_bench ${CMAKE_CURRENT_LIST_DIR}/device_api_bench.cpp)
  target_link_libraries(device_api_bench PRIVATE qx_devices qx_http_fake benchmark::benchmark)
endif()
add_executable(device_e2e_bench ${CMAKE_CURRENT_LIST_DIR}/device_e2e_bench.cpp)
target_link_libraries(device_e2e_bench PRIVATE qx_devices qx_fake_registry)
target_compile_definitions(device_e2e_bench PRIVATE QX_HUB_BINARY="$<TARGET_FILE:quorix-connect-hub>")
add_dependencies(device_e2e_bench quorix-connect-hub)
