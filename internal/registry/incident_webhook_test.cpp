// The webhook sender (incident_webhook.h) against a receiver on loopback:
// what it sends and how it signs it, retries with the same delivery id, a
// receiver that is away for a while, and the backlog's bound.
#include "internal/registry/incident_webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/hmac.h"
#include "internal/platform/metrics/testing/exposition.h"
#include "internal/registry/testing/support.h"
#include "internal/registry/testing/webhook_receiver.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "webhook-test-secret";

TEST(WebhookURL, ParsesWhatItSendsAndHidesWhatItMustNot) {
  const struct {
    const char* text;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* authorization;
    // The form for messages: the port is written out and the query is gone, so /in?token=s3cret is
    // the target but /in is what is shown.
    const char* shown;
  } good[] = {
      {"http://127.0.0.1:8080/hook", false, "127.0.0.1", "8080", "/hook", "",
       "http://127.0.0.1:8080/hook"},
      {"https://alerts.example/in?token=s3cret", true, "alerts.example", "443", "/in?token=s3cret",
       "", "https://alerts.example:443/in"},
      {"http://ops:pa%3Ass@[::1]/", false, "::1", "80", "/", "Basic b3BzOnBhOnNz",
       "http://[::1]:80/"},
      {"http://h.example", false, "h.example", "80", "/", "", "http://h.example:80/"},
  };
  for (const auto& c : good) {
    WebhookURL u;
    Error err = parseWebhookURL(c.text, u);
    ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
    EXPECT_EQ(u.tls, c.tls) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.target, c.target) << c.text;
    EXPECT_EQ(u.authorization, c.authorization) << c.text;
    EXPECT_EQ(u.shown, c.shown) << c.text;
  }
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"ftp://h/x", "must begin with http:// or https://"}, {"/just/a/path", "is not a URL"},
      {"http://h/x#frag", "must not carry a fragment"},     {"http://h:0/", "has an invalid port"},
      {"http://user:hunter2@/x", "names no host"},
  };
  for (const auto& c : bad) {
    WebhookURL u;
    Error err = parseWebhookURL(c.text, u);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << c.text << ": " << err.text();
    // The last row carries this password; a message that quoted the input would put it into logs.
    EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();
  }
}

// A store on SQLite with n incidents opened, each with its notification.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions o;
    o.path = dir_.file("r.db");
    o.fleet = true;
    ASSERT_TRUE(Store::open(std::move(o), store_).ok());
  }

  // Brings up n new devices, each enrolled with its own code and given one sample, then runs a
  // single review that opens an incident for each. Devices of an earlier call keep their open
  // incident and are not opened again, so r.opened is n and not the running total.
  void openIncidents(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "dev-" + std::to_string(devices_++);
      CodeOptions co;
      co.siteID = "north";
      std::string code;
      Time expires;
      ASSERT_TRUE(store_->createCode(co, code, expires).ok());
      EnrollInput in;
      in.Code = code;
      in.DeviceID = id;
      in.RequestID = "req-" + id;
      in.Name = id;
      in.PublicKey = base64::encodeStd(std::string(32, 'p'));
      in.AWGPublicKey = base64::encodeStd(std::string(32, 'a'));
      in.Pools = {0};
      protocol::Device d;
      Error err = store_->enroll(in, d);
      ASSERT_TRUE(err.ok()) << err.text();
      (void)d;
      protocol::Telemetry t;
      t.Sequence = 1;
      t.At = Time::now();
      protocol::Metric m;
      m.Serial = "s";
      m.HashrateTH = 100;
      // The reading has to hold exactly one condition, since two would open two incidents and
      // r.opened would no longer equal n.
      m.Temperature = 99;
      m.Available = true;
      t.Miners = {m};
      protocol::Acknowledgement ack;
      err = store_->sample(id, t, ack);
      ASSERT_TRUE(err.ok()) << err.text();
    }
    IncidentOptions io;
    // With no confirmation period, reviewIncidents finds 0 elapsed is not less than 0 for a
    // condition first seen in this review, so one review is enough to open it.
    io.confirm = 0s;
    // Without this the review would open the incidents but put nothing in the outbox, leaving the
    // sender no work.
    io.notify = true;
    IncidentReview r;
    ASSERT_TRUE(store_->reviewIncidents(Time::now(), io, r).ok());
    ASSERT_EQ(r.opened, n);
  }

  WebhookOptions options(const WebhookReceiver& receiver, const std::string& path = "/hook") {
    WebhookOptions o;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(parseWebhookURL(receiver.url(path), o.url).ok());
    o.secret = kSecret;
    o.minBackoff = 20ms;
    o.maxBackoff = 100ms;
    o.attemptTimeout = 5s;
    o.poll = 20ms;
    return o;
  }

  int64_t backlog() {
    FleetFigures f;
    EXPECT_TRUE(store_->fleetFigures(Time::now(), StatusOptions(), f).ok());
    return f.outboxBacklog;
  }

  // Waits until the outbox is empty; false on timeout.
  bool drained() {
    // Up to 1500 waits of 20 ms, about 30 seconds plus the queries; the backlog is read once more
    // below so that the last wait counts too.
    for (int i = 0; i < 1500 && backlog() != 0; ++i) std::this_thread::sleep_for(20ms);
    return backlog() == 0;
  }

  // What the sender told, in order.
  std::function<void(const WebhookEvent&)> recorder() {
    return [this](const WebhookEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<WebhookEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  // Runs on across calls of openIncidents within one test, which keeps device and request ids
  // distinct.
  int devices_ = 0;
  std::mutex mu_;
  std::vector<WebhookEvent> events_;
};

TEST_F(WebhookTest, EachNotificationArrivesSignedOverTimestampAndBody) {
  WebhookReceiver receiver;
  ASSERT_TRUE(receiver.up().ok());
  openIncidents(3);
  metrics::MetricSet set;
  WebhookOptions o = options(receiver, "/hook?team=ops");
  o.url.authorization = "Basic b3BzOnB3";
  {
    // The sender lives in this block alone, so the metrics and events below are read after it has
    // been destroyed.
    IncidentWebhook sender(*store_, o, &set, recorder());
    ASSERT_TRUE(receiver.awaitCount(3));
    // A request reaches the receiver before the sender has dealt with the answer; an empty outbox
    // shows that it has.
    ASSERT_TRUE(drained());
  }
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> devices;
  for (const auto& r : got) {
    EXPECT_EQ(r.target, "/hook?team=ops");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.authorization, "Basic b3BzOnB3");
    // The receiver's check: HMAC-SHA256 of "timestamp.body" under the
    // secret, and a timestamp of now.
    EXPECT_EQ(r.signature, "sha256=" + crypto::hmacSha256Hex(kSecret, r.timestamp + "." + r.body))
        << r.body;
    EXPECT_NE(r.signature,
              "sha256=" + crypto::hmacSha256Hex("other secret", r.timestamp + "." + r.body));
    EXPECT_LE(std::abs(std::stoll(r.timestamp) - Time::now().unixSeconds()), 60) << r.timestamp;
    EXPECT_EQ(r.delivery.size(), 32u);
    EXPECT_NE(r.body.find(R"({"delivery_id":")" + r.delivery + R"(","event":"opened")"),
              std::string::npos)
        << r.body;
    const size_t at = r.body.find(R"("device":{"id":")");
    ASSERT_NE(at, std::string::npos) << r.body;
    // The searched text is 16 characters long, so the id begins at + 16; five characters fit dev-0
    // to dev-9. The set leaves the order of arrival open.
    devices.insert(r.body.substr(at + 16, 5));
  }
  EXPECT_EQ(devices, (std::set<std::string>{"dev-0", "dev-1", "dev-2"}));
  std::string text;
  set.write(text);
  metrics::expectSeries(
      text, {{R"(quorix_registry_incident_webhook_deliveries_total{result="delivered"})", 3},
             {R"(quorix_registry_incident_webhook_deliveries_total{result="failed"})", 0},
             {"quorix_registry_incident_webhook_dropped_total", 0}});
  EXPECT_TRUE(events().empty());
}

// Answers that are no success, and a receiver away for a while: the same
// notification comes again, same delivery id and body, until a 2xx; the
// log hears of the first failure and of the recovery only.
TEST_F(WebhookTest, RetriesWithTheSameDeliveryUntilTheReceiverTakesIt) {
  const struct {
    const char* name;
    bool away;        // the receiver is down for the first attempts
    int answerFirst;  // else the status of the first two answers
  } cases[] = {
      {"500 then 200", false, 500}, {"429 then 200", false, 429}, {"down then up", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // n counts requests from 0: with answerFirst 500 the answers are 500, 500, 200, hence three
    // requests in all.
    WebhookReceiver receiver([&c](const WebhookReceiver::Request&, int n) {
      return n < 2 && !c.away ? c.answerFirst : 200;
    });
    ASSERT_TRUE(receiver.up().ok());
    // Up first, then down: the URL is taken from the receiver's address, and the later up() has to
    // answer there for the delivery to arrive.
    if (c.away) receiver.down();
    openIncidents(1);
    metrics::MetricSet set;
    {
      IncidentWebhook sender(*store_, options(receiver), &set, recorder());
      if (c.away) {
        for (int i = 0; i < 500 && events().empty(); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);  // a few more attempts while away
        ASSERT_TRUE(receiver.up().ok());
      }
      // Attempts made while the receiver is down do not reach it, so that case sees one request;
      // the others see two refusals and the success.
      ASSERT_TRUE(receiver.awaitCount(c.away ? 1 : 3));
      ASSERT_TRUE(drained());
    }
    const auto got = receiver.received();
    ASSERT_EQ(got.size(), c.away ? 1u : 3u);
    for (const auto& r : got) {
      EXPECT_EQ(r.delivery, got[0].delivery);
      EXPECT_EQ(r.body, got[0].body);
    }
    const auto told = events();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].kind, WebhookEvent::Kind::Failing);
    EXPECT_NE(told[0].error.find(c.away ? "cannot reach the webhook at http://127.0.0.1:"
                                        : "answered " + std::to_string(c.answerFirst)),
              std::string::npos)
        << told[0].error;
    EXPECT_EQ(told[1].kind, WebhookEvent::Kind::Recovered);
    std::string text;
    set.write(text);
    const auto values = metrics::parseExposition(text);
    const double failed =
        values.at(R"(quorix_registry_incident_webhook_deliveries_total{result="failed"})");
    // Recovered carries the number of failed attempts. It is 2 for the status cases but depends on
    // timing while the receiver is away, so there a minimum of 1 is asked for.
    EXPECT_EQ(told[1].count, static_cast<int64_t>(failed));
    if (!c.away) EXPECT_EQ(failed, 2);
    EXPECT_GE(failed, 1);
    EXPECT_EQ(values.at(R"(quorix_registry_incident_webhook_deliveries_total{result="delivered"})"),
              1);
  }
}

// Over the bound while the receiver is away, the oldest go, counted and
// told; the newest arrive once it is back.
TEST_F(WebhookTest, AFullBacklogDropsTheOldest) {
  WebhookReceiver receiver;
  ASSERT_TRUE(receiver.up().ok());
  receiver.down();
  // The review walks a map ordered by device id, so the notices are queued as dev-0 to dev-4.
  openIncidents(5);
  metrics::MetricSet set;
  WebhookOptions o = options(receiver);
  o.maxBacklog = 2;
  {
    IncidentWebhook sender(*store_, o, &set, recorder());
    // The surplus must go before the receiver returns; otherwise it could still take dev-0 to
    // dev-2 and the counts below would not hold.
    for (int i = 0; i < 500 && backlog() > 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(receiver.up().ok());
    ASSERT_TRUE(receiver.awaitCount(2));
    ASSERT_TRUE(drained());
  }
  const auto got = receiver.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].body.find(R"("id":"dev-3")"), std::string::npos) << got[0].body;
  EXPECT_NE(got[1].body.find(R"("id":"dev-4")"), std::string::npos) << got[1].body;
  const auto told = events();
  ASSERT_FALSE(told.empty());
  // The check stops at the first event: five queued less a bound of two makes three dropped. What
  // follows depends on whether an attempt failed before the receiver came back.
  EXPECT_EQ(told[0].kind, WebhookEvent::Kind::Dropped);
  EXPECT_EQ(told[0].count, 3);
  std::string text;
  set.write(text);
  metrics::expectSeries(text, {{"quorix_registry_incident_webhook_dropped_total", 3}});
}

}  // namespace
}  // namespace qx::registry
