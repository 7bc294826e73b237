// What the end-to-end benchmarks share: numbered devices and a loopback
// registry that knows them, the hub binary as a child process with a device
// configuration of its own, and a keep-alive connection that POSTs through
// it as the gateway would.
#pragma once

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/device_bench.h"
#include "internal/connecthub/devices/codes.h"
#include "internal/connecthub/devices/testing/fake_registry.h"
#include "tests/support/child_process.h"

namespace qx::bench {

using tcp = boost::asio::ip::tcp;

// n devices with fresh keys, and a registry that answers "device" with the
// record of the device asked for and accepts every consumption and sample.
struct Fleet {
  std::vector<crypto::Ed25519Key> keys;
  std::vector<std::string> records;
  devices::testing::FakeRegistry registry;

  explicit Fleet(int n) : keys(n), records(n) {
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
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One keep-alive connection to the hub, presenting gatewayKey.
class Conn {
 public:
  Conn(int port, std::string gatewayKey) : socket_(io_), gatewayKey_(std::move(gatewayKey)) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(port)));
    socket_.set_option(tcp::no_delay(true));
  }
  // POSTs body; returns the status, with the answer's body in out.
  int post(const std::string& target, std::string body, const std::string& peer,
           const std::string& token, std::string& out) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "hub");
    req.set(devices::kGatewayKeyHeader, gatewayKey_);
    req.set(devices::kPeerHeader, peer);
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    out = std::move(res.body());
    return res.result_int();
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string gatewayKey_;
};

// The hub binary with the device configuration text config (written to a
// file of its own), started through the tests' child-process launcher with
// its output discarded, and stopped with SIGTERM when the object goes.
class HubProcess {
 public:
  HubProcess(const std::string& binary, const std::string& config, int devicePort,
             const std::string& gatewayKey)
      : config_("/tmp/qx-bench-hub-" + std::to_string(devicePort) + ".json") {
    std::ofstream(config_) << config;
    test::ChildProcess::Options o;
    o.outFile = o.errFile = "/dev/null";
    process_.emplace(binary,
                     std::vector<std::string>{"-listen",
                                              "127.0.0.1:" + std::to_string(freePort()),
                                              "-device-config", config_},
                     std::move(o));
    if (!process_->started()) {
      std::fprintf(stderr, "%s", process_->err().c_str());
      return;
    }
    for (int i = 0; i < 500 && process_->running(); ++i) {  // up to 5 s for the listener
      try {
        Conn probe(devicePort, gatewayKey);
        break;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~HubProcess() {
    process_->signal(SIGTERM);
    if (process_->wait(std::chrono::seconds(10)) != 0) std::fprintf(stderr, "hub did not stop cleanly\n");
    std::remove(config_.c_str());
  }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

 private:
  std::string config_;
  std::optional<test::ChildProcess> process_;
};

}  // namespace qx::bench
