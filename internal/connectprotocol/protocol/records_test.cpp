// Records through the readers and back through the writer: what a device or
// the registry sends must come out again exactly as the protocol states.
#include "internal/connectprotocol/protocol/records.h"

#include <gtest/gtest.h>

#include "internal/connectprotocol/protocol/signing.h"
#include "internal/platform/json/json.h"

namespace qx::protocol {
namespace {

// Decodes into a fresh T and writes it back, so the result shows both how the reader took the
// values and how the field table orders and omits keys. A failed EXPECT does not stop the
// function: it still returns what was encoded, and the caller's comparison runs as well.
template <class T>
std::string reencode(std::string_view text, json::Mode mode = json::Mode::Strict) {
  T v;
  const Error err = json::decode(text, v, mode);
  EXPECT_TRUE(err.ok()) << text << ": " << err.text();
  std::string out;
  EXPECT_TRUE(json::encode(v, out).ok());
  return out;
}

// Tells only whether the reader accepts the text; the decoded value is dropped.
template <class T>
bool decodes(std::string_view text, json::Mode mode = json::Mode::Strict) {
  T v;
  return json::decode(text, v, mode).ok();
}

// A present table_id of 0 is kept, while an absent one is left out. When a key is repeated the
// last one counts, so a null after 4294967295 leaves table_id absent. Keys match in either case
// but are written in the table's spelling. An empty table_name is written for a route and omitted
// for a rule.
TEST(RecordsTest, RouteAndRuleRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } routes[] = {
      {R"({"destination":"10.0.0.0/8"})",
       R"({"family":"","table_name":"","destination":"10.0.0.0/8","type":"","source":"","writable":false})"},
      {R"({"table_id":0,"metric":-100})",
       R"({"family":"","table_id":0,"table_name":"","destination":"","metric":-100,"type":"","source":"","writable":false})"},
      {R"({"table_id":4294967295,"table_id":null})",
       R"({"family":"","table_name":"","destination":"","type":"","source":"","writable":false})"},
      {R"({"Interface":"eth0","TABLE_NAME":"main"})",
       R"({"family":"","table_name":"main","destination":"","interface":"eth0","type":"","source":"","writable":false})"},
  };
  for (const auto& c : routes) EXPECT_EQ(reencode<routing::Route>(c.in), c.out) << c.in;
  EXPECT_EQ(
      reencode<routing::Rule>(R"({"priority":-1,"suppress_prefix_length":-32,"table_name":""})"),
      R"({"family":"","priority":-1,"suppress_prefix_length":-32,"source":"","writable":false})");
}

// Values outside a field's range are refused, not wrapped: table_id ends at 4294967295, metric at
// 9223372036854775807. Integers must also be written as such, so 1.0 and 1e2 fail although their
// values are whole.
TEST(RecordsTest, IntegerWidthsAndKinds) {
  struct Case {
    const char* route;
    bool ok;
  } cases[] = {
      {R"({"table_id":4294967295})", true},
      {R"({"table_id":4294967296})", false},
      {R"({"table_id":-1})", false},
      {R"({"table_id":1.0})", false},
      {R"({"table_id":"254"})", false},
      {R"({"metric":-9223372036854775808})", true},
      {R"({"metric":9223372036854775808})", false},
      {R"({"metric":1e2})", false},
      {R"({"writable":1})", false},
      {R"({"destination":10})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes<routing::Route>(c.route), c.ok) << c.route;
}

TEST(RecordsTest, StrictBodiesRefuseUnknownKeysAtAnyDepth) {
  // The unknown key sits in a route inside the networks object, so strictness has to reach nested
  // records; the same text passes in lenient mode.
  const char* body =
      R"({"device_id":"d","networks":{"routes":[{"destination":"10.0.0.0/8","color":"red"}]}})";
  EXPECT_FALSE(decodes<Enrollment>(body));
  EXPECT_TRUE(decodes<Enrollment>(body, json::Mode::Lenient));
  EXPECT_FALSE(decodes<Enrollment>(R"({"networks":{"rules":[{"prio":1}]}})"));
  EXPECT_FALSE(decodes<Authentication>(R"({"challenge":{"nonce":"n","extra":1},"signature":"s"})"));
  // A second value after the first object makes the whole body invalid.
  EXPECT_FALSE(decodes<Enrollment>(R"({"device_id":"d"} {})"));
  // The registry's answers are read leniently.
  Device d;
  // Device has no field for "created", which lenient mode skips. ASSERT ends the test on failure,
  // so the checks below do not read a device that was never filled.
  ASSERT_TRUE(json::decode(R"({"id":"dev-1","created":"2025-01-01","address":"10.240.0.2"})", d,
                           json::Mode::Lenient)
                  .ok());
  EXPECT_EQ(d.ID, "dev-1");
  EXPECT_EQ(d.Address, "10.240.0.2");
}

// The two texts differ in key order, key case, spacing and an escaped slash, yet decode to equal
// snapshots and so must give equal fingerprints.
TEST(RecordsTest, SnapshotFingerprintFollowsDecodedValuesNotText) {
  NetworkSnapshot a, b, c;
  ASSERT_TRUE(
      json::decode(
          R"({"addresses":["192.168.1.10/24"],"routes":[{"destination":"10.0.0.0/8","table_id":254}]})",
          a, json::Mode::Strict)
          .ok());
  ASSERT_TRUE(
      json::decode(
          " { \"ROUTES\" : [ { \"table_id\" : 254 , \"destination\" : \"10.0.0.0\\/8\" } ] ,\n"
          "   \"addresses\" : [ \"192.168.1.10/24\" ] } ",
          b, json::Mode::Strict)
          .ok());
  EXPECT_EQ(Fingerprint(a), Fingerprint(b));
  // [] and null (or absent) stay apart through a decode.
  ASSERT_TRUE(json::decode(R"({"addresses":[],"configured":null})", c, json::Mode::Strict).ok());
  EXPECT_TRUE(c.Addresses.has_value() && c.Addresses->empty());
  EXPECT_FALSE(c.Configured.has_value());
  // Routes and rules are missing from the input and come out as null, just like configured, which
  // was null.
  EXPECT_EQ(reencode<NetworkSnapshot>(R"({"addresses":[],"configured":null})"),
            R"({"addresses":[],"routes":null,"rules":null,"configured":null})");
}

// The signed message is rebuilt from the decoded fields, so two spellings of a name that decode
// alike are signed alike.
TEST(RecordsTest, EnrollmentMessageFromDecodedText) {
  Enrollment e;
  // Case-insensitive keys; escapes resolved; an invalid byte becomes U+FFFD.
  ASSERT_TRUE(json::decode("{\"DEVICE_ID\":\"dev-0001\",\"name\":\"Rig \\u003cA&B> \xff!\"}", e,
                           json::Mode::Strict)
                  .ok());
  EXPECT_EQ(e.DeviceID, "dev-0001");
  EXPECT_EQ(e.Name, "Rig <A&B> \xef\xbf\xbd!");
  const std::string msg = SigningBytes(e);
  // The name arrives with < escaped but & and > raw, and the message escapes all three. The
  // replacement character is written as its plain UTF-8 bytes; it needs an ordinary literal
  // between the raw ones, because raw strings do not process escapes.
  EXPECT_NE(msg.find(R"("Rig \u003cA\u0026B\u003e )"
                     "\xef\xbf\xbd"
                     R"(!")"),
            std::string::npos)
      << msg;
}

TEST(RecordsTest, ChallengeComesBackAtAnotherOffset) {
  Authentication a;
  ASSERT_TRUE(
      json::decode(
          R"({"challenge":{"purpose":"session","device_id":"dev-0001","nonce":"sample-nonce",)"
          R"("expires":"2025-01-02T05:04:05.500+02:00"},"signature":"c2ln"})",
          a, json::Mode::Strict)
          .ok());
  // The message states the time in UTC: 05:04:05.500 at +02:00 becomes 03:04:05.5Z, so the bytes
  // to sign do not depend on the offset in which the challenge came back.
  EXPECT_EQ(
      SigningBytes(a.Challenge),
      R"(["quorix-challenge-v1","session","dev-0001","sample-nonce","2025-01-02T03:04:05.5Z"])");
  // Relayed as received (offset kept, trailing zeros dropped).
  std::string out;
  ASSERT_TRUE(json::encode(a.Challenge, out).ok());
  EXPECT_EQ(
      out,
      R"({"purpose":"session","device_id":"dev-0001","nonce":"sample-nonce","expires":"2025-01-02T05:04:05.5+02:00"})");
}

// A power_watts of 0 is a present reading and is kept, while a false serial_conflict and a zero
// boot time precision are omitted by their table entries. A false available is still written.
// Missing times come out as year 1, and a missing miners list as null. Floating-point values are
// rewritten in short form: 1.50 as 1.5, 1e2 as 100, 0.0000001 as 1e-7.
TEST(RecordsTest, TelemetryRelay) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"sequence":1,"at":"2025-01-02T10:00:00.120+02:00","miners":[]})",
       R"({"sequence":1,"at":"2025-01-02T10:00:00.12+02:00","miners":[]})"},
      {R"({"sequence":18446744073709551615,"at":"2025-01-02T10:00:00.000+00:00"})",
       R"({"sequence":18446744073709551615,"at":"2025-01-02T10:00:00Z","miners":null})"},
      {R"({"miners":[{"id":"m1","power_watts":0,"serial_conflict":false,"boot_time_precision_seconds":0,"available":false}]})",
       R"({"sequence":0,"at":"0001-01-01T00:00:00Z","miners":[{"id":"m1","address":"","power_watts":0,"available":false,"at":"0001-01-01T00:00:00Z"}]})"},
      {R"({"miners":[{"hashrate_th":1.50,"temperature":1e2,"power_watts":0.0000001,"uptime_seconds":0,)"
       R"("booted_at":"2025-01-02T10:00:00.5-05:30","boot_time_precision_seconds":60,"error":"<timeout>"}]})",
       R"({"sequence":0,"at":"0001-01-01T00:00:00Z","miners":[{"id":"","address":"","power_watts":1e-7,)"
       R"("uptime_seconds":0,"booted_at":"2025-01-02T10:00:00.5-05:30","boot_time_precision_seconds":60,)"
       R"("available":false,"hashrate_th":1.5,"temperature":100,"at":"0001-01-01T00:00:00Z","error":"\u003ctimeout\u003e"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reencode<Telemetry>(c.in), c.out) << c.in;

  // Uptime refuses 1.0 and 1e3 although temperature accepts 1e2 above, because uptime is an
  // integer field. The large sequence and precision values are each one past the end of their
  // 64-bit and 32-bit types, and a time needs the T between date and clock.
  for (const char* bad :
       {R"({"miners":[{"uptime_seconds":1.0}]})", R"({"miners":[{"uptime_seconds":1e3}]})",
        R"({"miners":[{"uptime_seconds":-1}]})", R"({"sequence":18446744073709551616})",
        R"({"miners":[{"boot_time_precision_seconds":4294967296}]})",
        R"({"at":"2025-01-02 10:00:00Z"})", R"({"miners":[{"available":"yes"}]})"}) {
    EXPECT_FALSE(decodes<Telemetry>(bad)) << bad;
  }
}

// The Lease and Device tables omit nothing, so empty strings and false are written too. Encoding
// does not validate: the key "k" here would be refused by Validate.
TEST(RecordsTest, LeaseAndSessionAsWritten) {
  Lease l;
  l.Device.ID = "dev-0001";
  l.Device.Address = "10.240.0.2";
  l.Device.Exchange = "10.240.0.1";
  l.GatewayKey = "k";
  l.Endpoint = "203.0.113.10:20580";
  l.APIPort = 9081;
  std::string out;
  ASSERT_TRUE(json::encode(l, out).ok());
  EXPECT_EQ(
      out,
      R"({"device":{"id":"dev-0001","name":"","site_id":"","site_name":"","enterprise_id":"",)"
      R"("enterprise_name":"","public_key":"","awg_public_key":"","address":"10.240.0.2",)"
      R"("exchange":"10.240.0.1","revoked":false},"gateway_key":"k","endpoint":"203.0.113.10:20580",)"
      R"("api_port":9081,"snapshot_hash":""})");
  // The string still holds the lease, so it is emptied before the session is written.
  out.clear();
  // 1735787045 seconds is 2025-01-02T03:04:05 UTC, and the second argument adds 500000000
  // nanoseconds, written as .5.
  ASSERT_TRUE(json::encode(Session{"tok", Time::fromUnix(1735787045, 500000000)}, out).ok());
  EXPECT_EQ(out, R"({"token":"tok","expires":"2025-01-02T03:04:05.5Z"})");
}

}  // namespace
}  // namespace qx::protocol
