// Registry client throughput on loopback.
//
// BM_RegistryCall: whole calls (connect, write, read the envelope, decode)
// against the fake registry, plain and TLS; the "calls/s" counter is the
// figure to watch.
// BM_CallOverBareExchange: each iteration makes one call and one bare
// exchange (blocking connect, write the same request bytes, read until the
// server closes) against the same fake; "ratio" is the call's time over the
// bare exchange's, so the fake's own cost is in both sides.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>

#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/connecthub/registryclient/testing/fake_registry.h"

namespace {

namespace asio = boost::asio;
using qx::Error;
using qx::devices::ClientSettings;
using qx::devices::RegistryHTTP;
using qx::devices::testing::FakeOptions;
using qx::devices::testing::FakeRegistry;
using qx::devices::testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr char kInput[] = R"({"device_id":"0f6c2a1e-3d1b-4c55-9a8e-2b7d9e4f1a60"})";
constexpr char kAnswer[] =
    R"({"data":{"id":"0f6c2a1e-3d1b-4c55-9a8e-2b7d9e4f1a60","name":"site-7","address":"10.240.0.9",)"
    R"("exchange":"10.240.0.1","public_key":"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8s=","revoked":false}})";

// One call, driven to completion on io.
Error callOnce(asio::io_context& io, RegistryHTTP& reg) {
  Error result("unfinished");
  std::size_t seen = 0;
  asio::co_spawn(io,
                 reg.Call({}, "device", kInput,
                          [&](std::string_view data) {
                            seen += data.size();
                            return Error();
                          }),
                 [&](const std::exception_ptr&, Error e) { result = std::move(e); });
  io.restart();
  io.run();
  benchmark::DoNotOptimize(seen);
  return result;
}

void BM_RegistryCall(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  FakeRegistry fake(FakeOptions{.tls = tls});
  fake.Otherwise(Reply::JSON(200, kAnswer));
  std::optional<ClientSettings> client;
  std::string caPath = "/tmp/registry_client_bench_ca.pem";
  if (tls) {
    std::ofstream(caPath) << fake.CertificatePEM();
    client = ClientSettings{.CAFile = caPath};
  }
  RegistryHTTP reg(fake.URL(), "bench-key", client);
  asio::io_context io;
  for (auto _ : state) {
    if (Error e = callOnce(io, reg)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.counters["calls/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(tls ? "https" : "http");
  if (tls) std::remove(caPath.c_str());
}
BENCHMARK(BM_RegistryCall)->Arg(0)->Arg(1)->UseRealTime();

void BM_CallOverBareExchange(benchmark::State& state) {
  FakeRegistry fake;
  fake.Otherwise(Reply::JSON(200, kAnswer));
  RegistryHTTP reg(fake.URL(), "bench-key");
  asio::io_context io;
  const std::string body = kInput;
  const std::string request =
      "POST /quorix/internal/bpi/device HTTP/1.1\r\nHost: 127.0.0.1:" +
      std::to_string(fake.Port()) +
      "\r\nAuthorization: Bearer bench-key\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), fake.Port());
  std::string reply;

  Clock::duration inCalls{}, inBare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    asio::ip::tcp::socket s(io);
    s.connect(ep);
    asio::write(s, asio::buffer(request));
    reply.clear();
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);  // until the fake closes
    s.close();
    auto t1 = Clock::now();
    Error e = callOnce(io, reg);
    auto t2 = Clock::now();
    if (e || reply.empty()) {
      state.SkipWithError("exchange failed");
      break;
    }
    inBare += t1 - t0;
    inCalls += t2 - t1;
  }
  using us = std::chrono::duration<double, std::micro>;
  const double n = double(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["call_us"] = us(inCalls).count() / n;
  state.counters["bare_us"] = us(inBare).count() / n;
  state.counters["ratio"] = inBare.count() ? double(inCalls.count()) / double(inBare.count()) : 0;
}
BENCHMARK(BM_CallOverBareExchange)->UseRealTime();

}  // namespace
