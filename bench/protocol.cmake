# Signature checks: enrollment Verify (decode keys, rebuild the message with
# its fingerprint, Ed25519) against the bare Ed25519 verification under it.
if(benchmark_FOUND)
  add_executable(verify_bench ${CMAKE_CURRENT_LIST_DIR}/verify_bench.cpp)
  target_link_libraries(verify_bench PRIVATE qx_protocol benchmark::benchmark benchmark::benchmark_main)
endif()
