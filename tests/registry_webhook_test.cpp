// Incident notifications and fleet gauges as an operator runs them: serve
// with -incident-webhook delivers every incident to a receiver started here,
// also across a kill -9 with notifications still waiting; the fleet's gauges
// on the metrics listener; the example alert rules checked by promtool.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/hmac.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/metrics/testing/exposition.h"
#include "internal/registry/incident_webhook.h"
#include "internal/registry/store.h"
#include "internal/registry/testing/webhook_receiver.h"
#include "internal/registry/tls_front.h"
#include "tests/testing/registry_process.h"

namespace qx::registry {
namespace {

using namespace process;
using namespace std::chrono_literals;

constexpr char kSecret[] = "process-webhook-secret-5d1e";

std::string codeAt(const std::string& db, const std::string& site) {
  const std::string out = admin({"code", "create", "-db", db, "-json", "-site-id", site});
  const size_t at = out.find("\"code\":\"");
  return at == std::string::npos ? "" : out.substr(at + 8, 43);
}

// A sample of one miner at temp degrees.
std::string sampleBody(const std::string& id, int seq, double temp) {
  return R"({"device_id":")" + id + R"(","sample":{"sequence":)" + std::to_string(seq) +
         R"(,"at":"2024-05-01T10:00:00Z","miners":[{"id":"","address":"","serial":"s-)" + id +
         R"(","power_watts":3000,"available":true,"hashrate_th":100,"temperature":)" +
         std::to_string(temp) + R"(,"at":"2024-05-01T10:00:00Z"}]}})";
}

HTTPReply post(int port, const std::string& action, const std::string& body) {
  return exchange(port, "POST", "/quorix/internal/bpi/" + action, {bearer()}, body);
}

std::string secretFile(const TempDir& dir, mode_t mode,
                       const std::string& name = "webhook.secret") {
  const std::string path = dir.file(name);
  std::ofstream(path) << kSecret << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

// The incident id of a notification's body.
std::string incidentOf(const std::string& body) {
  const size_t at = body.find(R"("incident":{"id":)");
  if (at == std::string::npos) return "";
  const size_t from = at + 17;
  return body.substr(from, body.find(',', from) - from);
}

TEST(RegistryWebhook, NotificationsWaitingAtAKillAreDeliveredAfterTheRestart) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string secret = secretFile(dir, 0600);
  std::atomic<bool> accept{false};
  WebhookReceiver receiver(
      [&accept](const WebhookReceiver::Request&, int) { return accept ? 204 : 503; });
  ASSERT_TRUE(receiver.up().ok());
  // User info and query reach the receiver and never the log.
  const std::string url =
      "http://ops:userpass@127.0.0.1:" + std::to_string(receiver.port()) + "/hook?token=querytoken";
  const std::vector<std::string> serve = {"serve",
                                          "-db",
                                          db,
                                          "-listen",
                                          "127.0.0.1:0",
                                          "-fleet",
                                          "-incident-confirm",
                                          "0",
                                          "-hot-at",
                                          "80",
                                          "-incident-webhook",
                                          url,
                                          "-incident-webhook-secret-file",
                                          secret};
  std::string logs;
  {
    ChildProcess server = registry(serve, keyEnv());
    const int port = listeningPort(server);
    ASSERT_GT(port, 0) << server.err();
    for (const char* id : {"dev-a", "dev-b"}) {
      ASSERT_EQ(post(port, "enroll", enrollBody(codeAt(db, "north"), id)).status, 200);
      ASSERT_EQ(post(port, "sample", sampleBody(id, 1, 90)).status, 200);
    }
    ASSERT_NE(server.awaitErrLine("event=incident_webhook_failing", kHang), "") << server.err();
    // Both incidents are open (one review or two) before the kill.
    for (int i = 0; i < 300; ++i) {
      const Outcome o = command({"incidents", "list", "-db", db, "-open", "-json"});
      if (o.out.find("dev-a") != std::string::npos && o.out.find("dev-b") != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    server.signal(SIGKILL);
    EXPECT_EQ(server.wait(kHang), 128 + SIGKILL);
    logs += server.err();
  }
  const size_t refused = receiver.received().size();
  ASSERT_GE(refused, 1u);

  accept = true;
  ChildProcess again = registry(serve, keyEnv());
  ASSERT_GT(listeningPort(again), 0) << again.err();
  // Every incident arrives with an answer of 2xx: at least once each.
  std::map<std::string, std::string> events;  // incident -> event
  for (int i = 0; i < 600 && events.size() < 2; ++i) {
    const auto got = receiver.received();
    for (size_t n = refused; n < got.size(); ++n) events[incidentOf(got[n].body)] = got[n].body;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(events.size(), 2u) << again.err();
  const auto got = receiver.received();
  std::map<std::string, std::set<std::string>> deliveries;  // incident -> delivery ids
  for (const auto& r : got) {
    EXPECT_EQ(r.signature, "sha256=" + crypto::hmacSha256Hex(kSecret, r.timestamp + "." + r.body));
    EXPECT_EQ(r.target, "/hook?token=querytoken");
    EXPECT_EQ(r.authorization, "Basic b3BzOnVzZXJwYXNz");
    EXPECT_NE(r.body.find(R"("event":"opened")"), std::string::npos) << r.body;
    deliveries[incidentOf(r.body)].insert(r.delivery);
  }
  // Retries before and after the kill carried one delivery id per incident.
  for (const auto& [incident, ids] : deliveries) EXPECT_EQ(ids.size(), 1u) << incident;
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(kHang), 0);
  // The restarted sender never failed: nothing to recover from.
  EXPECT_EQ(again.err().find("incident_webhook_failing"), std::string::npos) << again.err();
  logs += again.err();
  EXPECT_NE(logs.find("event=incident_webhook url=http://127.0.0.1:"), std::string::npos) << logs;
  for (const char* hidden : {kSecret, "userpass", "querytoken"}) {
    EXPECT_EQ(logs.find(hidden), std::string::npos) << hidden << " in\n" << logs;
  }
}

TEST(RegistryWebhook, ServeRefusesIncompleteOrUnsafeWebhookOptions) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string open = secretFile(dir, 0644);
  const std::string url = "http://127.0.0.1:9/hook";
  const struct {
    std::vector<std::string> extra;
    int status;
    const char* says;
  } refused[] = {
      {{"-incident-webhook", url}, 2, "-incident-webhook needs -fleet"},
      {{"-fleet", "-incident-webhook", url},
       2,
       "-incident-webhook and -incident-webhook-secret-file go together"},
      {{"-fleet", "-incident-webhook", "ftp://x/", "-incident-webhook-secret-file", open},
       2,
       "must begin with http:// or https://"},
      {{"-fleet", "-incident-webhook", url, "-incident-webhook-secret-file", open},
       1,
       "is readable by every user"},
      {{"-fleet", "-incident-webhook", url, "-incident-webhook-secret-file", dir.file("none")},
       1,
       "cannot read"},
      {{"-fleet", "-incident-webhook", url, "-incident-webhook-secret-file",
        secretFile(dir, 0600, "private.secret"), "-incident-webhook-ca-file", dir.file("ca.pem")},
       2,
       "-incident-webhook-ca-file needs an https://"},
      {{"-fleet-metrics-every", "1s"}, 2, "-fleet-metrics-every needs -fleet"},
      {{"-fleet", "-fleet-metrics-every", "100ms"}, 2, "invalid -fleet-metrics-every"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args = {"serve", "-db", db, "-listen", "127.0.0.1:0"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const Outcome o = command(args, keyEnv());
    EXPECT_EQ(o.status, r.status) << r.says;
    EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(kSecret), std::string::npos) << o.err;
  }
}

// An https receiver (the registry's TLS front before the test's receiver)
// with a certificate of a private CA: trusted with that CA as the CA file,
// refused, and retried, with the system's certificates.
TEST(RegistryWebhook, HttpsReceiversAreVerified) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  WebhookReceiver receiver;
  ASSERT_TRUE(receiver.up().ok());
  std::unique_ptr<TlsFront> front;
  ASSERT_TRUE(TlsFront::open("127.0.0.1:0", dir.file("server.pem"), dir.file("server.key"),
                             "127.0.0.1:" + std::to_string(receiver.port()), front)
                  .ok());
  std::thread relaying([&front] { front->run(); });
  // Stops the front however the test ends.
  const std::unique_ptr<std::thread, void (*)(std::thread*)> stop(&relaying, [](std::thread* t) {
    if (t->joinable()) t->join();
  });
  const std::unique_ptr<TlsFront, void (*)(TlsFront*)> closing(front.get(),
                                                               [](TlsFront* f) { f->close(); });

  StoreOptions so;
  so.path = dir.file("r.db");
  so.fleet = true;
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::open(std::move(so), store).ok());
  const std::string code = newCode(dir.file("r.db"));
  ASSERT_EQ(code.size(), 43u);
  EnrollInput in;
  in.Code = code;
  in.DeviceID = "dev-t";
  in.RequestID = "req-t";
  in.Name = "dev-t";
  in.PublicKey = base64::encodeStd(std::string(32, 'p'));
  in.AWGPublicKey = base64::encodeStd(std::string(32, 'a'));
  in.Pools = {0};
  protocol::Device device;
  ASSERT_TRUE(store->enroll(in, device).ok());
  protocol::Telemetry t;
  t.Sequence = 1;
  t.At = Time::now();
  protocol::Acknowledgement ack;
  ASSERT_TRUE(store->sample("dev-t", t, ack).ok());  // no miners: fine until offline
  IncidentOptions io;
  io.confirm = 0s;
  io.notify = true;
  io.status.offlineAfter = 1s;
  io.status.staleAfter = 1s;
  IncidentReview review;
  ASSERT_TRUE(store->reviewIncidents(Time::now().add(5s), io, review).ok());
  ASSERT_EQ(review.opened, 1);

  WebhookOptions o;
  ASSERT_TRUE(parseWebhookURL("https://" + front->address() + "/tls", o.url).ok());
  o.secret = kSecret;
  o.minBackoff = 20ms;
  o.maxBackoff = 50ms;
  o.poll = 20ms;
  std::mutex mu;
  std::vector<WebhookEvent> told;
  const auto tell = [&](const WebhookEvent& e) {
    std::lock_guard lock(mu);
    told.push_back(e);
  };
  {
    // The system's store does not know the private CA.
    IncidentWebhook sender(*store, o, nullptr, tell);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!told.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0].kind, WebhookEvent::Kind::Failing);
    EXPECT_NE(told[0].error.find("TLS with the webhook at https://127.0.0.1:"), std::string::npos)
        << told[0].error;
  }
  EXPECT_TRUE(receiver.received().empty());

  o.caFile = dir.file("ca.pem");
  {
    IncidentWebhook sender(*store, o, nullptr, tell);
    ASSERT_TRUE(receiver.awaitCount(1));
  }
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/tls");
  EXPECT_NE(got[0].body.find(R"("kind":"offline")"), std::string::npos) << got[0].body;
  EXPECT_EQ(got[0].signature,
            "sha256=" + crypto::hmacSha256Hex(kSecret, got[0].timestamp + "." + got[0].body));
}

TEST(RegistryGauges, TheMetricsListenerShowsTheFleet) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const int metricsPort = http::test::freePort();
  ChildProcess server =
      registry({"serve", "-db", db, "-listen", "127.0.0.1:0", "-fleet", "-incident-confirm", "0",
                "-hot-at", "80", "-metrics-listen", "127.0.0.1:" + std::to_string(metricsPort),
                "-fleet-metrics-every", "1s"},
               keyEnv());
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  ASSERT_EQ(post(port, "enroll", enrollBody(codeAt(db, "north"), "dev-a")).status, 200);
  ASSERT_EQ(post(port, "enroll", enrollBody(codeAt(db, "south"), "dev-b")).status, 200);
  ASSERT_EQ(post(port, "enroll", enrollBody(codeAt(db, "south"), "dev-c")).status, 200);
  ASSERT_EQ(post(port, "sample", sampleBody("dev-a", 1, 90)).status, 200);
  ASSERT_EQ(post(port, "sample", sampleBody("dev-b", 1, 60)).status, 200);
  // dev-c never sends: offline, and no incident.

  const std::vector<std::pair<std::string, double>> want = {
      {R"(quorix_registry_fleet_devices{status="online"})", 2},
      {R"(quorix_registry_fleet_devices{status="stale"})", 0},
      {R"(quorix_registry_fleet_devices{status="offline"})", 1},
      {R"(quorix_registry_fleet_devices{status="revoked"})", 0},
      {R"(quorix_registry_fleet_miners{status="ok"})", 1},
      {R"(quorix_registry_fleet_miners{status="hot"})", 1},
      {R"(quorix_registry_fleet_miners{status="down"})", 0},
      {R"(quorix_registry_incidents_open{kind="hot"})", 1},
      {R"(quorix_registry_incidents_open{kind="offline"})", 0},
      {"quorix_registry_fleet_hashrate_terahashes", 200},
      {"quorix_registry_fleet_power_watts", 6000},
      {"quorix_registry_incident_webhook_backlog", 0},
  };
  HTTPReply r;
  for (int i = 0; i < 600; ++i) {
    r = exchange(metricsPort, "GET", "/metrics", {}, "");
    const auto values = metrics::parseExposition(r.body);
    const auto hot = values.find(R"(quorix_registry_incidents_open{kind="hot"})");
    const auto online = values.find(R"(quorix_registry_fleet_devices{status="online"})");
    if (hot != values.end() && hot->second == 1 && online != values.end() && online->second == 2)
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(r.status, 200) << server.err();
  metrics::expectSeries(r.body, want);
  const auto values = metrics::parseExposition(r.body);
  EXPECT_NEAR(values.at("quorix_registry_fleet_refreshed_timestamp_seconds"),
              static_cast<double>(Time::now().unixSeconds()), 30);
  // No series per device or miner.
  EXPECT_EQ(r.body.find("dev-a"), std::string::npos);
  EXPECT_EQ(metrics::promtoolVerdict(r.body), "");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0);
}

// The example rules: valid for promtool, and firing as their tests say
// (promtool test rules runs the unit tests beside them).
TEST(RegistryGauges, TheExampleAlertRulesPassPromtool) {
  ASSERT_EQ(std::system("command -v promtool >/dev/null 2>&1"), 0)
      << "promtool is not on PATH: install Debian's prometheus package (./dev installs it)";
  const std::string rules = std::string(QX_SOURCE_DIR) + "/packaging/prometheus/";
  for (const std::string& cmd :
       {"promtool check rules " + rules + "quorix-registry-alerts.yml",
        "cd " + rules + " && promtool test rules quorix-registry-alerts_test.yml"}) {
    EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
}

}  // namespace
}  // namespace qx::registry
