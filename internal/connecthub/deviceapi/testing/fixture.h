// In-process stand-ins for the device API's tests: requests and responses
// without a socket (http/fake.h), a registry that answers from a script and
// records what it was given, a clock the test moves, and a way to run one
// coroutine.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connecthub/registryclient/registry.h"
#include "internal/connecthub/stores/memory_session_store.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/core/time.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/testing/fake.h"

namespace qx::devices {

// Puts sessions with chosen tokens straight into the in-memory store, and
// tells how often the heap's idle memory was settled.
struct DeviceAPIPeer {
  static std::size_t idleSettled(const DeviceAPI& api) { return api.idle_.settled(); }
  static void store(DeviceAPI& api, std::string_view token, const deviceSession& s) {
    auto& memory = dynamic_cast<MemorySessionStore&>(*api.options_.SessionStore);
    std::lock_guard lock(memory.mu_);
    memory.store(crypto::sha256(token), s);
  }
};

}  // namespace qx::devices

namespace qx::devices::test {

using http::FakeRequest;
using http::FakeResponse;

// A request to target from an ordinary client: neither the gateway nor on
// its address.
inline FakeRequest request(std::string target = "/bootstrap/enroll", std::string method = "POST") {
  FakeRequest r(std::move(method), std::move(target));
  r.remote = "192.0.2.10:40000";
  return r;
}

// A registry in memory: each action answers with data text or an error, and
// every call is recorded with the exact input bytes it carried.
class ScriptedRegistry : public Registry {
 public:
  struct Received {
    std::string action, input;
  };
  struct Answer {
    Error err;
    std::string data = "null";
  };

  void answer(const std::string& action, std::string data) {
    std::lock_guard lock(mu_);
    answers_[action] = Answer{{}, std::move(data)};
  }
  void fail(const std::string& action, std::string code) {
    std::lock_guard lock(mu_);
    answers_[action] = Answer{Error(std::move(code)), ""};
  }
  std::vector<Received> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.action);
    return out;
  }

  boost::asio::awaitable<Error> Call(Context, std::string_view action, std::string input,
                                     Sink output) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(action), input});
      auto it = answers_.find(std::string(action));
      if (it == answers_.end()) co_return Error(codes::kRegistryUnavailable);
      a = it->second;
    }
    if (a.err) co_return a.err;
    co_return output(a.data);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Received> calls_;
};

// A clock the test sets and moves; readings carry no monotonic part, so
// elapsed time is wall time.
struct TestClock {
  Time now = Time::fromUnix(1735787045, 0);  // 2025-01-02T03:04:05Z
  void advance(std::chrono::nanoseconds d) { now = now.add(d); }
};

// Runs one coroutine to completion on a fresh io_context.
template <class F>
void runAwait(F&& make) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::forward<F>(make)(), boost::asio::detached);
  io.run();
}

// Runs one awaitable operation to completion on a fresh io_context and
// returns its result.
template <class T>
T sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](const std::exception_ptr& e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Serves one request through the device API's handler (security headers
// included) and returns the answer.
inline FakeResponse serveOnce(const http::Handler& handler, FakeRequest& r) {
  FakeResponse w;
  runAwait([&]() -> boost::asio::awaitable<void> { co_await handler(r, w); });
  return w;
}

// A device's Ed25519 key, made from a fixed seed so failures reproduce.
struct TestDevice {
  crypto::Ed25519Key key;
  std::string publicKey;  // standard base64

  explicit TestDevice(uint8_t seedByte = 7) {
    std::array<uint8_t, crypto::kEd25519SeedSize> seed;
    seed.fill(seedByte);
    EXPECT_TRUE(crypto::ed25519FromSeed(seed, key).ok());
    publicKey = base64::encodeStd(key.publicKey);
  }
  // The signature of message in standard base64.
  std::string sign(std::string_view message) const {
    std::array<uint8_t, crypto::kEd25519SignatureSize> sig;
    EXPECT_TRUE(crypto::ed25519Sign(key, message, sig).ok());
    return base64::encodeStd(sig);
  }
};

// A device API with a scripted registry, a test clock and gateway settings
// that make valid leases, for the branches' tests.
class FlowFixture {
 public:
  static constexpr const char* kGatewayAddr = "192.0.2.1";
  static constexpr const char* kGatewayKey = "gateway-key-0123456789";
  static constexpr const char* kEndpoint = "203.0.113.10:20580";
  static constexpr const char* kDeviceAddr = "10.240.0.2";

  FlowFixture() { make(); }

  void make() {
    api = NewDeviceAPI(options());
    handler = api->Handler();
  }

  // The options make() uses: the scripted registry, the test clock and the
  // gateway settings.
  DeviceOptions options() {
    DeviceOptions o;
    o.Registry = registry;
    o.GatewayKey = kGatewayKey;
    o.GatewaySource = gatewaySource;
    o.GatewayPublicKey = gatewayPublicKey;
    o.GatewayEndpoint = gatewayEndpoint;
    o.Now = [this] { return clock.now; };
    return o;
  }

  // The registry's record of the test device, as JSON text.
  std::string deviceJSON(const std::string& address = kDeviceAddr, bool revoked = false,
                         const std::string& id = "dev-1") const {
    return R"({"id":")" + id + R"(","name":"rig","site_id":"s-1","site_name":"North",)" +
           R"("enterprise_id":"e-1","enterprise_name":"Acme","public_key":")" + device.publicKey +
           R"(","awg_public_key":")" + awgKey + R"(","address":")" + address +
           R"(","exchange":"10.240.0.1","revoked":)" + (revoked ? "true" : "false") + "}";
  }

  // POSTs body to target; through the gateway naming peer when peer is set.
  FakeResponse post(const std::string& target, std::string body,
                    std::optional<std::string> peer = std::nullopt) {
    FakeRequest r = request(target);
    r.withBody(std::move(body));
    if (peer) {
      r.from(std::string(kGatewayAddr) + ":50000").set(kGatewayKeyHeader, kGatewayKey);
      r.set(kPeerHeader, *peer);
    }
    return serveOnce(handler, r);
  }

  static std::string errorBody(const std::string& code) {
    return R"({"error":{"code":")" + code + "\"}}\n";
  }

  TestClock clock;
  std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
  TestDevice device;
  std::string awgKey = base64::encodeStd(std::string(32, '\x11'));
  std::string gatewayPublicKey = base64::encodeStd(std::string(32, '\x22'));
  std::string gatewayEndpoint = kEndpoint;
  std::string gatewaySource = kGatewayAddr;
  std::shared_ptr<DeviceAPI> api;
  http::Handler handler;
};

}  // namespace qx::devices::test
