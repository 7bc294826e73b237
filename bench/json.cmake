# JSON throughput on a full telemetry sample (65536 miners), and peak memory
# while decoding it.
if(benchmark_FOUND)
  add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
  target_link_libraries(json_bench PRIVATE qx_protocol benchmark::benchmark)
endif()
