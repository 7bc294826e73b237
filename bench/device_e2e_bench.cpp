// The device API end to end: the hub binary on loopback with a fake registry
// that answers at once. Measures
//   - session proofs per second through the device listener (each proof is
//     two registry round trips, a verification and a session issue),
//   - relaying a sample of 65536 miners: body bytes per second from the
//     device's request to the hub's answer, the registry's copy included, for
//     one sample at a time and for 16 at once,
//   - what large bodies cost the hub: for each shape, 16 bodies sent at once
//     (twice over), the latency of GET /healthz on the same listener meanwhile
//     (p99 and max) and the hub's peak resident memory.
// Every run is bounded in requests and in time.
//
//   device_e2e_bench [seconds=3] [threads=8] [hub binary=the one built here]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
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
  // GETs target; returns the status.
  int get(const std::string& target) {
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
    req.set(beast::http::field::host, "hub");
    beast::http::write(socket_, req);
    beast::http::response<beast::http::string_body> res;
    beast::http::read(socket_, buffer_, res);
    return res.result_int();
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

// The hub's resident memory in KiB: now (VmRSS) or its peak (VmHWM).
long memoryKiB(pid_t pid, const char* which) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(which, 0) == 0) return std::stol(line.substr(std::string(which).size() + 1));
  }
  return -1;
}

// Starts the peak over from the current resident size.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// GET /healthz, one request after another on one connection, until stopped.
class HealthProbe {
 public:
  explicit HealthProbe(int port)
      : thread_([this, port] {
          Conn c(port);
          while (!stop_) {
            const auto t0 = Clock::now();
            if (c.get("/healthz") != 200) ++failed_;
            ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  struct Result {
    double p99 = 0, max = 0;
    std::size_t n = 0;
    int failed = 0;
  };
  Result stop() {
    stop_ = true;
    thread_.join();
    Result r;
    r.n = ms_.size();
    r.failed = failed_;
    if (ms_.empty()) return r;
    std::sort(ms_.begin(), ms_.end());
    r.p99 = ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)];
    r.max = ms_.back();
    return r;
  }

 private:
  std::atomic<bool> stop_{false};
  int failed_ = 0;
  std::vector<double> ms_;
  std::thread thread_;
};

// Sends body from `senders` connections at once, `rounds` times each, sender
// i as the device at bench::address(first + i) with tokens[i] (if any).
// Returns the number of answers with status want.
int sendAll(int port, const std::string& target, const std::string& body, int senders, int rounds,
            int first, const std::vector<std::string>& tokens, int want) {
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < senders; ++i) {
    ts.emplace_back([&, i] {
      try {
        Conn c(port);
        std::string out;
        for (int k = 0; k < rounds; ++k) {
          const std::string token = i < static_cast<int>(tokens.size()) ? tokens[i] : "";
          if (c.post(target, body, bench::address(first + i), token, out) == want) ++good;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "sender %d: %s\n", i, e.what());
      }
    });
  }
  for (auto& t : ts) t.join();
  return good;
}

// "{"<outer>"[..."<list>":[{},{},...]}..." as close to size bytes as fits.
std::string emptyObjects(const std::string& head, const std::string& tail, std::size_t size) {
  std::string s = head;
  const std::size_t n = (size - head.size() - tail.size() + 1) / 3;
  s.reserve(size);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
  return s + tail;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
  const char* hubBinary = argc > 3 ? argv[3] : QX_HUB_BINARY;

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
  const char* args[] = {hubBinary, "-listen", service.c_str(), "-device-config", config.c_str(), nullptr};
  pid_t hub;
  if (posix_spawn(&hub, hubBinary, nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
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

  // 16 samples at once: sessions for the last 16 devices (unused so far).
  constexpr int kParallel = 16;
  const int firstDevice = kDevices - kParallel;
  std::vector<std::string> tokens;
  for (int i = firstDevice; i < kDevices; ++i) {
    c.post("/exchange/session", bench::proofBody(keys[i], i, Time::now().add(std::chrono::minutes(1)).utc()),
           bench::address(i), "", out);
    protocol::Session sess;
    bench::mustSucceed(json::decode(std::string_view(out).substr(8, out.size() - 10), sess, json::Mode::Lenient),
                       "reading a session");
    tokens.push_back(sess.Token);
  }
  std::printf("hub resident memory before the large bodies: %ld MiB\n", memoryKiB(hub, "VmRSS") / 1024);

  // Each shape: 16 at once, twice over, with /healthz polled meanwhile.
  struct Shape {
    const char* name;
    std::string target;
    std::string body;
    bool session;
    int want;
  };
  constexpr std::size_t kMaxBody = 33554432;
  const Shape shapes[] = {
      {"maximal valid samples", "/exchange/sample", sample, true, 200},
      {"enroll {\"networks\":{\"routes\":[{},...]}}", "/bootstrap/enroll",
       emptyObjects(R"({"networks":{"routes":[)", "]}}", kMaxBody), false, 400},
      {"sample {\"miners\":[{},...]}", "/exchange/sample", emptyObjects(R"({"miners":[)", "]}", kMaxBody),
       true, 400},
  };
  constexpr int kRounds = 2;
  std::printf("%-36s %9s %12s %12s %10s %14s\n", "16 bodies at once, twice", "body MiB", "healthz p99",
              "healthz max", "peak MiB", "answers");
  for (const Shape& sh : shapes) {
    resetPeak(hub);
    HealthProbe probe(port);
    const auto t0 = Clock::now();
    const int good = sendAll(port, sh.target, sh.body, kParallel, kRounds, firstDevice,
                             sh.session ? tokens : std::vector<std::string>{}, sh.want);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const HealthProbe::Result h = probe.stop();
    std::printf("%-36s %9.1f %9.1f ms %9.1f ms %10ld %7d/%d %d\n", sh.name, sh.body.size() / 1048576.0, h.p99,
                h.max, memoryKiB(hub, "VmHWM") / 1024, good, kParallel * kRounds, sh.want);
    if (sh.want == 200) {
      std::printf("  relayed 16 at once: %.1f MB/s over %.2f s\n",
                  sh.body.size() * static_cast<double>(kParallel * kRounds) / took / 1e6, took);
    }
    if (h.failed) std::printf("  /healthz failed %d times\n", h.failed);
  }

  kill(hub, SIGTERM);
  waitpid(hub, nullptr, 0);
  std::remove(config.c_str());
  return 0;
}
