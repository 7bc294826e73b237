// What the end-to-end benchmarks share: numbered devices and a loopback
// registry that knows them, the hub binary started on loopback with a device
// configuration, keep-alive connections to its device listener, and the CPU
// time the hub process has used.
#pragma once

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/device_bench.h"
#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/http/client.h"

extern char** environ;

namespace qx::bench {

// n devices with fresh keys, and a registry that answers "device" with the
// record of the device asked for and accepts every consumption and sample.
struct Fleet {
  std::vector<crypto::Ed25519Key> keys;
  std::vector<std::string> records;
  devices::testing::FakeRegistry registry;

  // keepAlive: the registry serves one request after another on a
  // connection, as a registry behind an HTTP/1.1 server does; without it,
  // every call costs the hub a new connection.
  explicit Fleet(int n, bool keepAlive = false)
      : keys(n),
        records(n),
        // Keeps what the device lookups need of a body, not the samples relayed.
        registry({.keepAlive = keepAlive, .bodyKept = 64 << 10}) {
    for (int i = 0; i < n; ++i) {
      mustSucceed(crypto::ed25519Generate(keys[i]), "key generation");
      records[i] = R"({"data":)" + record(i, keys[i]) + "}";
    }
    registry.Answer("device", [this](const devices::testing::Received& r) {
      return devices::testing::Reply::JSON(200, records[deviceIndex(r.body)]);
    });
    registry.Answer("consume", devices::testing::Reply::JSON(200, R"({"data":null})"));
    registry.Answer("sample", devices::testing::Reply::JSON(200, R"({"data":{"sequence":1}})"));
  }
};

inline int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One keep-alive connection to the hub. Failures throw: a benchmark stops at
// the first one.
class Conn {
 public:
  explicit Conn(int port) {
    const boost::asio::ip::tcp::endpoint only[] = {
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}};
    must(client_.Connect(only, {}, {}, /*noDelay=*/true));
  }
  // GETs target; returns the status.
  int get(const std::string& target) {
    const http::ClientHeader headers[] = {{"Host", "hub"}};
    must(client_.Send({boost::beast::http::verb::get, target, headers, {}}));
    http::ClientResponse res;
    must(client_.Read(kBodyLimit, res));
    return static_cast<int>(res.status);
  }
  // POSTs body with the gateway's headers (and a session token when given);
  // returns the status, with the answer's body in out.
  // The body is sent from where it is, never copied: a benchmark of 27 MB
  // bodies would otherwise time its own copying.
  int post(const std::string& target, std::string_view body, const std::string& gatewayKey,
           const std::string& peer, const std::string& token, std::string& out) {
    const std::string bearer = token.empty() ? std::string() : "Bearer " + token;
    const http::ClientHeader headers[] = {{"Host", "hub"},
                                          {devices::kGatewayKeyHeader, gatewayKey},
                                          {devices::kPeerHeader, peer},
                                          {"Authorization", bearer}};
    must(client_.Send(
        {boost::beast::http::verb::post, target, std::span(headers, token.empty() ? 3 : 4), body}));
    http::ClientResponse res;
    must(client_.Read(kBodyLimit, res));
    out = std::move(res.body);
    return static_cast<int>(res.status);
  }

 private:
  // What a response parser allows by default; the hub's answers are far smaller.
  static constexpr std::uint64_t kBodyLimit = 8 << 20;
  static void must(const Error& err) {
    if (err) throw std::runtime_error(err.text());
  }
  http::BlockingClient client_;
};

// The hub binary running with a device configuration; stopped with SIGTERM
// when destroyed.
// User and system CPU time process pid has used so far, in seconds.
inline double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name (which may hold spaces) in parentheses.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Keeps the calling thread on cpu alone while it lives, so that a process
// started meanwhile begins there, with every thread it starts; the thread's
// own affinity comes back afterwards. ok() is false when it could not.
class OnCore {
 public:
  explicit OnCore(int cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    ok_ = sched_getaffinity(0, sizeof before_, &before_) == 0 &&
          sched_setaffinity(0, sizeof only, &only) == 0;
  }
  ~OnCore() {
    if (ok_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OnCore(const OnCore&) = delete;
  OnCore& operator=(const OnCore&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

class Hub {
 public:
  // Writes config to a file of its own and starts binary; ready() says
  // whether the device listener at devicePort answered within 5 s.
  Hub(const char* binary, const std::string& config, int devicePort) {
    configPath_ = "/tmp/qx-bench-hub-" + std::to_string(::getpid()) + "-" +
                  std::to_string(devicePort) + ".json";
    std::ofstream(configPath_) << config;
    const std::string service = "127.0.0.1:" + std::to_string(freePort());
    const char* args[] = {binary,           "-listen",           service.c_str(),
                          "-device-config", configPath_.c_str(), nullptr};
    if (posix_spawn(&pid_, binary, nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
      std::perror("spawn");
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !ready_; ++i) {
      try {
        Conn probe(devicePort);
        ready_ = true;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Hub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(configPath_.c_str());
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  bool ready() const { return ready_; }

  // The hub's resident memory in KiB: now ("VmRSS") or its peak ("VmHWM").
  long memoryKiB(const char* which) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    const std::string prefix = std::string(which) + ":";
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
    }
    return -1;
  }
  // Starts the peak resident memory over from the current size.
  void resetPeakMemory() const {
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }

  // User and system CPU time the hub has used so far, in seconds.
  double cpuSeconds() const { return processCpuSeconds(pid_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string configPath_;
};

struct ProofRun {
  long ok = 0, refused = 0;
  double seconds = 0;
};

// Session proofs through the device listener at port for about seconds:
// threads connections, each proving its own devices in turn (device i signs
// with keys[i]), each device at most 60 times, well inside its rate window.
inline ProofRun proveSessions(int port, const std::vector<crypto::Ed25519Key>& keys,
                              const std::string& gatewayKey, double seconds, int threads) {
  using Clock = std::chrono::steady_clock;
  const int devices = static_cast<int>(keys.size());
  std::vector<std::vector<std::string>> bodies(threads);
  for (int t = 0; t < threads; ++t) {
    for (int i = t; i < devices; i += threads) {
      bodies[t].push_back(proofBody(keys[i], i, Time::now().add(std::chrono::minutes(1)).utc()));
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
        for (int round = 0; round < 60 && Clock::now() < end; ++round) {
          for (std::size_t k = 0; k < bodies[t].size() && Clock::now() < end; ++k) {
            const int i = t + static_cast<int>(k) * threads;
            const int status =
                c.post("/exchange/session", bodies[t][k], gatewayKey, address(i), "", out);
            if (status != 200 && refused == 0)
              std::fprintf(stderr, "refused: %d %s", status, out.c_str());
            (status == 200 ? ok : refused)++;
          }
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection %d: %s\n", t, e.what());
      }
    });
  }
  for (auto& w : workers) w.join();
  return {ok.load(), refused.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace qx::bench
