# The device API: admission, sessions, the request pipeline and the branches.
add_library(qx_devices
  device_api.cpp sessions.cpp pipeline.cpp enroll.cpp proof.cpp telemetry.cpp)
target_link_libraries(qx_devices PUBLIC
  qx_server qx_protocol qx_json qx_netip qx_base64 qx_crypto qx_core qx_asio)

qx_test(devices_test
  SOURCES device_api_test.cpp sessions_test.cpp pipeline_test.cpp enroll_test.cpp proof_test.cpp
    telemetry_test.cpp
  LIBS qx_devices qx_http)
