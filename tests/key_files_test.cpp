// Keys read from files on the real binary: start-up with them, their faults,
// and a rotation by SIGHUP during which no request is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "tests/testing/device_hub.h"

namespace qx::devices::test {
namespace {

using namespace std::chrono_literals;

const char* const kInvalid = "quorix-connect-hub: device configuration invalid\n";
const std::string kForbidden = "{\"error\":{\"code\":\"FORBIDDEN\"}}\n";

// Replaces a key file the way an operator's tool does: a new file moved into
// place, so the hub never reads a half-written one.
void putKeys(const TempDir& dir, const std::string& name, const std::string& text,
             mode_t mode = 0600) {
  const std::string tmp = dir.write(name + ".new", text);
  ::chmod(tmp.c_str(), mode);
  ASSERT_EQ(::rename(tmp.c_str(), dir.file(name).c_str()), 0);
}

// A challenge that passes the gateway check reaches the registry.
Reply challenge(const std::string& devices, const std::string& gatewayKey) {
  return post(devices, "/exchange/challenge", R"({"device_id":"dev-1"})",
              "X-Quorix-Gateway-Key: " + gatewayKey + "\r\nX-Quorix-Peer: 10.240.0.2\r\n");
}

// Polls until pred holds or about five seconds have passed.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(KeyFiles, FaultsEndStartUpWithTheUsualLine) {
  TempDir dir;
  putKeys(dir, "rk", "rk-1\n");
  putKeys(dir, "open", "gk-1\n", 0644);
  putKeys(dir, "three", "a\nb\nc\n");
  putKeys(dir, "blank", "\n \n");
  struct Case {
    const char* name;
    std::string keys;  // the keys part of the configuration
  } cases[] = {
      {"a world-readable key file", R"("registry_key_file":")" + dir.file("rk") +
                                        R"(","gateway_key_file":")" + dir.file("open") + "\""},
      {"both forms of one key",
       R"("registry_key":"rk","registry_key_file":")" + dir.file("rk") + R"(","gateway_key":"gk")"},
      {"a missing key file",
       R"("registry_key_file":")" + dir.file("none") + R"(","gateway_key":"gk")"},
      {"three gateway keys",
       R"("registry_key":"rk","gateway_key_file":")" + dir.file("three") + "\""},
      {"a key file of blank lines",
       R"("registry_key_file":")" + dir.file("blank") + R"(","gateway_key":"gk")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string service = loopback();
    HubProcess hub({"-listen", service, "-device-config",
                    dir.write("hub.json", "{" + c.keys + R"(,"listen":")" + loopback() + "\"}")});
    EXPECT_EQ(hub.wait(), 1);
    EXPECT_EQ(hub.err(), kInvalid);
  }
}

// Without key files SIGHUP ends the hub, as it always has.
TEST(KeyFiles, WithoutThemHangupKeepsItsDefaultAction) {
  TempDir dir;
  const std::string service = loopback(), devices = loopback();
  HubProcess hub({"-listen", service, "-device-config",
                  dir.write("hub.json", R"({"registry_key":"rk","gateway_key":"gk","listen":")" +
                                            devices + "\"}")});
  ASSERT_TRUE(hub.ready(devices)) << hub.err();
  hub.signal(SIGHUP);
  EXPECT_EQ(hub.wait(), 128 + SIGHUP);
}

// The gateway moves from gk-old to gk-new and the hub from rk-old to rk-new,
// one SIGHUP at a time, while a gateway keeps sending: nothing is refused,
// and a reload with a bad file keeps the keys in use.
TEST(KeyFiles, RotationBySighupRefusesNothing) {
  devices::testing::FakeRegistry registry({.keepAlive = true});
  registry.Otherwise(devices::testing::Reply::JSON(200, R"({"error":"CONNECT_DEVICE_UNKNOWN"})"));
  TempDir dir;
  putKeys(dir, "rk", "rk-old\n");
  putKeys(dir, "gk", "gk-old\n", 0640);
  const std::string service = loopback(), devices = loopback();
  HubProcess hub({"-listen", service, "-device-config",
                  dir.write("hub.json",
                            R"({"registry_url":")" + registry.URL() + R"(","registry_key_file":")" +
                                dir.file("rk") + R"(","gateway_key_file":")" + dir.file("gk") +
                                R"(","gateway_source":"127.0.0.1","listen":")" + devices + "\"}")});
  ASSERT_TRUE(hub.ready(devices)) << hub.err();

  auto lastBearer = [&] {
    const auto requests = registry.Requests();
    return requests.empty() ? std::string() : requests.back().Header("authorization").value_or("");
  };
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, refused{0};
  std::string presented = "gk-old";
  std::mutex mu;
  std::thread gateway([&] {
    while (!stop) {
      std::string key;
      {
        std::lock_guard lock(mu);
        key = presented;
      }
      const Reply r = challenge(devices, key);
      ++sent;
      if (r.body == kForbidden) ++refused;
    }
  });

  ASSERT_TRUE(eventually([&] { return lastBearer() == "Bearer rk-old"; }));
  // Step 1: the hub takes both gateway keys and the new registry key.
  putKeys(dir, "gk", "gk-old\ngk-new\n", 0640);
  putKeys(dir, "rk", "rk-new\n");
  hub.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return challenge(devices, "gk-new").body != kForbidden; }));
  EXPECT_TRUE(eventually([&] { return lastBearer() == "Bearer rk-new"; }));
  // Step 2: the gateway presents the new key.
  {
    std::lock_guard lock(mu);
    presented = "gk-new";
  }
  // A bad file: the reload fails and the keys in use stay.
  putKeys(dir, "gk", "gk-new\n", 0644);
  hub.signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(challenge(devices, "gk-old").body, kForbidden);
  // Step 3: the old key goes.
  putKeys(dir, "gk", "gk-new\n", 0640);
  hub.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return challenge(devices, "gk-old").body == kForbidden; }));
  const int before = sent;
  EXPECT_TRUE(eventually([&] { return sent > before + 5; }));
  stop = true;
  gateway.join();
  EXPECT_EQ(refused, 0) << "of " << sent;
  EXPECT_EQ(lastBearer(), "Bearer rk-new");
  hub.stop();
  EXPECT_EQ(hub.wait(), 0);
  EXPECT_EQ(hub.err(), "");
}

// With a log: a typo is a warning naming the key meant, and each reload says
// how it went, naming the file at fault and never a key.
TEST(KeyFiles, WithALogReloadsAndTyposAreTold) {
  TempDir dir;
  putKeys(dir, "rk", "rk-secret-1\n");
  putKeys(dir, "gk", "gk-secret-1\n");
  const std::string service = loopback(), devices = loopback();
  HubProcess hub({"-listen", service, "-device-config",
                  dir.write("hub.json", R"({"log":"text","registry_key_file":")" + dir.file("rk") +
                                            R"(","gateway_key_file":")" + dir.file("gk") +
                                            R"(","gateway_sourse":"127.0.0.1","listen":")" +
                                            devices + "\"}")});
  ASSERT_TRUE(hub.ready(devices)) << hub.err();
  EXPECT_NE(hub.awaitErrLine("event=start", 5s), "");
  putKeys(dir, "gk", "gk-secret-2\n", 0604);
  hub.signal(SIGHUP);
  const std::string failed = hub.awaitErrLine("event=keys_reload_failed", 5s);
  EXPECT_NE(failed.find(dir.file("gk") + " is readable by every user"), std::string::npos)
      << failed;
  putKeys(dir, "gk", "gk-secret-2\n");
  hub.signal(SIGHUP);
  EXPECT_NE(hub.awaitErrLine("event=keys_reloaded", 5s), "");
  hub.stop();
  EXPECT_EQ(hub.wait(), 0);
  const std::string err = hub.err();
  EXPECT_NE(err.find("level=warn event=config_unknown_key key=gateway_sourse message=\""
                     "gateway_sourse: unknown key, ignored; did you mean gateway_source?\""),
            std::string::npos)
      << err;
  for (const char* secret : {"rk-secret-1", "gk-secret-1", "gk-secret-2"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace qx::devices::test
