# Registry service: enrollments and samples per second with the database on
# disk, directly against the store and through the HTTP service.
if(benchmark_FOUND AND TARGET qx_registry_service)
  add_executable(registry_service_bench ${CMAKE_CURRENT_LIST_DIR}/registry_service_bench.cpp)
  target_link_libraries(registry_service_bench PRIVATE qx_registry_service benchmark::benchmark)
endif()
