// The device API end to end: the hub binary on loopback with a fake registry
// that answers at once. Measures
//   - session proofs per second through the device listener (each proof is
//     two registry round trips, a verification and a session issue), and
//   - relaying one sample of 65536 miners: body bytes per second from the
//     device's request to the hub's answer, the registry's copy included.
// Every run is bounded in requests and in time.
//
//   device_e2e_bench [seconds=3] [threads=8]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/device_bench.h"
#include "internal/connecthub/devices/device_api.h"
#include "internal/connecthub/devices/codes.h"
#include "internal/connecthub/devices/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/json.h"

extern char** environ;

namespace {

using namespace qx;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kGatewayKey = "bench-gateway-key";
constexpr int kDevices = 2048;  // 120 proofs a minute each; far more than a run uses

int freePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One keep-alive connection to the hub.
class Conn {
 public:
  explicit Conn(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(port)));
    socket_.set_option(tcp::no_delay(true));
  }
  // POSTs body; returns the status, with the answer's body in out.
  int post(const std::string& target, std::string body, const std::string& peer,
           const std::string& token, std::string& out) {
    beast::http::request<beast::http::string_body> req{beast::http::verb::post, target, 11};
    req.set(beast::http::field::host, "hub");
    req.set(devices::kGatewayKeyHeader, kGatewayKey);
    req.set(devices::kPeerHeader, peer);
    if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
    req.body() = std::move(body);
    req.prepare_payload();
    beast::http::write(socket_, req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(socket_, buffer_, res);
    out = std::move(res.body());
    return res.result_int();
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;

  std::vector<crypto::Ed25519Key> keys(kDevices);
  std::vector<std::string> records(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    bench::mustSucceed(crypto::ed25519Generate(keys[i]), "key generation");
    records[i] = R"({"data":)" + bench::record(i, keys[i]) + "}";
  }
  devices::testing::FakeRegistry registry;
  registry.Answer("device", [&](const devices::testing::Received& r) {
    return devices::testing::Reply::JSON(200, records[bench::deviceIndex(r.body)]);
  });
  registry.Answer("consume", devices::testing::Reply::JSON(200, R"({"data":null})"));
  registry.Answer("sample", devices::testing::Reply::JSON(200, R"({"data":{"sequence":1}})"));

  const int port = freePort();
  const std::string config = "/tmp/qx-device-e2e-bench.json";
  std::ofstream(config) << R"({"registry_url":")" << registry.URL()
                        << R"(","registry_key":"rk","gateway_key":")" << kGatewayKey
                        << R"(","gateway_source":"127.0.0.1","listen":"127.0.0.1:)" << port
                        << "\"}";
  const std::string service = "127.0.0.1:" + std::to_string(freePort());
  const char* args[] = {QX_HUB_BINARY, "-listen", service.c_str(), "-device-config",
                        config.c_str(), nullptr};
  pid_t hub;
  if (posix_spawn(&hub, QX_HUB_BINARY, nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  for (int i = 0; i < 500; ++i) {  // up to 5 s for the listener
    try {
      Conn probe(port);
      break;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Proofs: each thread its own connection and its own devices.
  std::vector<std::vector<std::string>> bodies(threads);
  for (int t = 0; t < threads; ++t) {
    for (int i = t; i < kDevices; i += threads) {
      bodies[t].push_back(bench::proofBody(keys[i], i, Time::now().add(std::chrono::minutes(1)).utc()));
    }
  }
  std::atomic<long> ok{0}, refused{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        Conn c(port);
        std::string out;
        // Each device proves at most 60 times, well inside its rate window.
        for (int round = 0; round < 60 && Clock::now() < end; ++round) {
          for (std::size_t k = 0; k < bodies[t].size() && Clock::now() < end; ++k) {
            const int i = t + static_cast<int>(k) * threads;
            const int status = c.post("/exchange/session", bodies[t][k], bench::address(i), "", out);
            if (status != 200 && refused == 0) std::fprintf(stderr, "refused: %d %s", status, out.c_str());
            (status == 200 ? ok : refused)++;
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection %d: %s\n", t, e.what());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("session proofs: %ld in %.2f s with %d connections = %.0f proofs/s (%ld refused)\n",
              ok.load(), took, threads, ok / took, refused.load());

  // One sample of 65536 miners, relayed a few times.
  Conn c(port);
  std::string out;
  c.post("/exchange/session", bench::proofBody(keys[0], 0, Time::now().add(std::chrono::minutes(1)).utc()),
         bench::address(0), "", out);
  protocol::Session session;
  bench::mustSucceed(json::decode(std::string_view(out).substr(8, out.size() - 10), session, json::Mode::Lenient),
                     "reading the session");
  const std::string sample = bench::bigSample();
  constexpr int kSamples = 5;
  const auto s0 = Clock::now();
  int good = 0;
  for (int i = 0; i < kSamples; ++i) {
    good += c.post("/exchange/sample", sample, bench::address(0), session.Token, out) == 200;
  }
  const double st = std::chrono::duration<double>(Clock::now() - s0).count() / kSamples;
  std::size_t relayed = 0;
  for (const auto& r : registry.Requests()) {
    if (r.action == "sample") relayed = r.body.size();
  }
  std::printf("sample of 65536 miners: %zu bytes in, %zu bytes relayed, %.1f ms each = %.1f MB/s "
              "(%d/%d answered 200)\n",
              sample.size(), relayed, st * 1e3, sample.size() / st / 1e6, good, kSamples);

  kill(hub, SIGTERM);
  waitpid(hub, nullptr, 0);
  std::remove(config.c_str());
  return 0;
}
