# Registry client: calls per second against a loopback fake registry, and the
# cost of a call relative to a bare connect + request + read.
if(benchmark_FOUND)
  add_executable(registry_client_bench ${CMAKE_CURRENT_LIST_DIR}/registry_client_bench.cpp)
  target_link_libraries(registry_client_bench PRIVATE qx_registry_http qx_fake_registry
    benchmark::benchmark benchmark::benchmark_main)
endif()
