#include "internal/connecthub/deviceapi/sample_relay.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/testing/random.h"

namespace qx::devices {
namespace {

// The registry input as it was built before the one-pass relay: the whole
// sample decoded, checked, then written.
struct decodedInput {
  std::string DeviceID;
  protocol::Telemetry Sample;
};

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::decodedInput> {
  using T = qx::devices::decodedInput;
  static constexpr auto list =
      std::tuple{field("device_id", &T::DeviceID), field("sample", &T::Sample)};
};

namespace qx::devices {
namespace {

sampleRelay twoPasses(const std::string& body, const std::string& id) {
  sampleRelay out;
  decodedInput in{id, {}};
  const protocol::Telemetry& t = in.Sample;
  if (json::decode(body, in.Sample, json::Mode::Strict) || t.Sequence == 0 ||
      t.Sequence > 2147483647 || (t.Miners && t.Miners->size() > protocol::kMaxMiners)) {
    return out;
  }
  if (Error err = json::encode(in, out.input)) {
    out.outcome = sampleRelay::Outcome::Unwritable;
    out.err = err;
    out.input.clear();
    return out;
  }
  out.outcome = sampleRelay::Outcome::Relay;
  out.miners = t.Miners ? t.Miners->size() : 0;
  return out;
}

void expectSame(const std::string& body, const std::string& context) {
  const std::string id = "dev-<1>";
  const sampleRelay want = twoPasses(body, id);
  const sampleRelay got = relaySample(body, id);
  ASSERT_EQ(static_cast<int>(got.outcome), static_cast<int>(want.outcome)) << context << body;
  ASSERT_EQ(got.err.text(), want.err.text()) << context << body;
  if (got.outcome == sampleRelay::Outcome::Relay) {
    ASSERT_EQ(got.input, want.input) << context << body;
    ASSERT_EQ(got.miners, want.miners) << context << body;
  }
}

TEST(SampleRelay, SamplesTheHubMeetsRelayAsDecodeThenWrite) {
  const std::string cases[] = {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one sample, its four lines joined
      R"({"sequence":7,"at":"2025-01-02T10:00:00.120+02:00","miners":[)"
      R"({"id":"m\u002d1","address":"<10.0.0.5>","model":"","serial_conflict":false,)"
      R"("power_watts":0,"uptime_seconds":12,"boot_time_precision_seconds":0,)"
      R"("available":false,"hashrate_th":1.50,"temperature":1e2,"at":"2025-01-02T08:00:00+00:00"}]})",
      // Members after the list, repeated, in capitals; the list given twice.
      R"({"miners":[{"id":"a"}],"AT":"2025-01-02T03:04:05Z","Sequence":3,"miners":[{"ID":"b","id":"c"}]})",
      R"({"sequence":1,"miners":null})",
      R"({"sequence":1,"miners":[]})",
      R"({"sequence":1})",
      R"({"sequence":0,"miners":[{}]})",
      R"({"sequence":2147483648})",
      R"({"sequence":1,"miners":[{"id":"\xff\xfe","error":"\ud800 & \u2028"}]})",
      R"({"sequence":1,"miners":[{"x":1}]})",
      R"({"sequence":1} x)",
      "",
      "null",
  };
  for (const std::string& c : cases) expectSame(c, "");
}

TEST(SampleRelay, RandomSamplesRelayAsDecodeThenWrite) {
  constexpr uint32_t kSeed = 13;
  json::testing::RandomText gen(kSeed);
  gen.maxList = 6;
  gen.tame = true;
  int relayed = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string body = gen.text<protocol::Telemetry>();
    expectSame(body, "seed " + std::to_string(kSeed) + " sample #" + std::to_string(i) + ": ");
    if (HasFatalFailure()) return;
    relayed += twoPasses(body, "d").outcome == sampleRelay::Outcome::Relay;
  }
  // Enough of them get as far as the writer to compare bytes.
  EXPECT_GT(relayed, 300);
}

TEST(SampleRelay, MinersPastTheBoundAreRefusedAsTheyBegin) {
  // One miner past the bound, and far more: both refused, neither decoded
  // in full (the reader's own tests count the entries it reads).
  for (const std::size_t n : {protocol::kMaxMiners, protocol::kMaxMiners + 1}) {
    std::string body = R"({"sequence":1,"miners":[)";
    for (std::size_t i = 0; i < n; ++i) body += i ? ",{}" : "{}";
    body += "]}";
    const sampleRelay r = relaySample(body, "d");
    EXPECT_EQ(r.outcome == sampleRelay::Outcome::Relay, n <= protocol::kMaxMiners) << n;
  }
}

}  // namespace
}  // namespace qx::devices
