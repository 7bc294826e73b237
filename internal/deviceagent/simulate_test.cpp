/*
 * Checks the device simulator at two levels. The RefusalPolicy tests call the decision functions
 * directly: what follows an outcome at a given step, and how long a random wait may be. The Fleet
 * tests run whole simulations against a scripted hub in the same process, where a device passes
 * through enrollment, challenge and session before it sends samples. The hub's handlers record
 * what they receive and acknowledge, and once runSimulation has returned a test compares those
 * records with the report, the ledger and the state directory. Runs within one test share that
 * directory, so a later run resumes from an earlier one unless the test deletes it.
 */
#include "internal/deviceagent/simulate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <filesystem>
#include <set>

#include "internal/connectprotocol/protocol/signing.h"
#include "internal/deviceagent/state_dir.h"
#include "internal/deviceagent/testing/test_hub.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/temp_dir.h"

namespace qx::agent {
namespace {

// The one member the challenge handler needs from the request body; the lenient decode lets the
// other members pass.
struct IDOnly {
  std::string DeviceID;
};

}  // namespace
}  // namespace qx::agent

// The unnamed namespace is closed above because a specialisation must be declared in a namespace
// that encloses qx::json, and before the first decode that uses it.
template <>
struct qx::json::Fields<qx::agent::IDOnly> {
  static constexpr auto list = std::tuple{field("device_id", &qx::agent::IDOnly::DeviceID)};
};

namespace qx::agent {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Seen;
using testing::TestHub;
namespace codes = devices::codes;

// The same code can lead to different answers depending on the step: kDeviceRevoked gives
// LongBackOff on a proof, Revoked on a sample and GiveUp on an enrollment. An empty outcome means
// success, and text that is no known code, such as a connection failure, is treated as a passing
// fault.
TEST(RefusalPolicy, WhatADeviceDoesNext) {
  const struct {
    Step step;
    std::string_view outcome;
    Next want;
  } cases[] = {
      {Step::Sample, "", Next::Proceed},
      {Step::Sample, codes::kSessionRequired, Next::NewSession},
      {Step::Sample, codes::kRateLimited, Next::BackOff},
      {Step::Proof, codes::kRateLimited, Next::BackOff},
      {Step::Sample, codes::kRegistryUnavailable, Next::BackOff},
      {Step::Proof, codes::kSessionStoreUnavailable, Next::BackOff},
      {Step::Sample, codes::kAPICapacity, Next::BackOff},
      {Step::Sample, "cannot reach the hub at http://127.0.0.1:1", Next::BackOff},
      // On the proof paths the hub answers these while its registry is
      // away: never final there.
      {Step::Proof, codes::kDeviceRevoked, Next::LongBackOff},
      {Step::Proof, codes::kChallengeInvalid, Next::LongBackOff},
      // On a sample it is the registry's record: final.
      {Step::Sample, codes::kDeviceRevoked, Next::Revoked},
      {Step::Enroll, codes::kDeviceRevoked, Next::GiveUp},
      {Step::Enroll, codes::kEnrollmentInvalid, Next::GiveUp},
      {Step::Enroll, codes::kRateLimited, Next::BackOff},
      {Step::Enroll, codes::kRegistryUnavailable, Next::BackOff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextAfter(c.step, c.outcome), c.want) << static_cast<int>(c.step) << " " << c.outcome;
  }
}

TEST(RefusalPolicy, BackOffIsFullJitterUpToACap) {
  BackOffPolicy p;
  p.base = 100ms;
  p.cap = 1000ms;
  // A fixed seed makes the draws repeat from run to run, so the spread checks below cannot fail by
  // chance on one run and pass on the next.
  std::mt19937_64 rng(1);
  for (unsigned attempt : {0u, 1u, 3u, 10u, 40u}) {
    // The ceiling doubles with each attempt until the cap: 100 ms for attempt 0, 200 for 1, 800
    // for 3, and 1000 for 10 and 40. The shift count is itself limited to 20, which keeps the
    // product well inside 64 bits.
    const auto ceiling = std::min<std::int64_t>(1000, 100LL << std::min(attempt, 20u));
    // Both start at the opposite end of the range, so the first draw already moves them.
    std::int64_t most = 0, least = ceiling;
    for (int i = 0; i < 2000; ++i) {
      const auto w = backOff(p, attempt, rng).count();
      ASSERT_GE(w, 0);
      ASSERT_LE(w, ceiling) << attempt;
      most = std::max(most, w);
      least = std::min(least, w);
    }
    // Spread over the whole range, not bunched at its top or bottom.
    EXPECT_GT(most, ceiling * 9 / 10) << attempt;
    // For attempt 0 the ceiling is 100, so among 2000 draws one must exceed 90 and one must be
    // below 11.
    EXPECT_LT(least, ceiling / 10 + 1) << attempt;
  }
  // The long wait takes no attempt number: it is drawn between two fixed bounds and does not grow.
  // Nothing sleeps here, so the bounds can be as long as 20 to 40 seconds.
  p.longMin = 20000ms;
  p.longMax = 40000ms;
  for (int i = 0; i < 100; ++i) {
    const auto w = longBackOff(p, rng);
    ASSERT_GE(w, 20000ms);
    ASSERT_LE(w, 40000ms);
  }
}

// A scripted hub that answers as the real one would: a lease for every
// enrollment, a challenge and a session for every proof, and an
// acknowledgement for every sample, unless refuse() says otherwise.
class Fleet : public ::testing::Test {
 protected:
  // Each handler decodes the body, asks refuse() and only then builds its answer, so a scripted
  // refusal leaves no lease, token or acknowledgement behind.
  void SetUp() override {
    hub.on("/bootstrap/enroll", [this](const Seen& s) {
      protocol::Enrollment e;
      // A decode that returns an error is true in a condition, so a malformed body gets a 400
      // before the script is consulted.
      if (json::decode(s.body, e, json::Mode::Lenient)) return Answer{400, "{}"};
      if (Answer a; refuse("/bootstrap/enroll", e.DeviceID, a)) return a;
      protocol::Lease l;
      l.Device.ID = e.DeviceID;
      l.Device.Name = e.Name;
      l.Device.PublicKey = e.PublicKey;
      l.Device.AWGPublicKey = e.AWGPublicKey;
      const int n = ++enrolled;
      l.Device.Address = "10.240." + std::to_string(n / 250) + "." + std::to_string(2 + n % 250);
      l.Device.Exchange = "10.240.0.1";
      l.GatewayKey = base64::encodeStd(std::string(32, 'g'));
      l.Endpoint = "203.0.113.10:20580";
      l.APIPort = 9081;
      // Computed from the networks as the hub decoded them, so the lease refers to the snapshot
      // this device sent.
      l.SnapshotHash = protocol::Fingerprint(e.Networks);
      return Answer{200, data(l)};
    });
    hub.on("/exchange/challenge", [this](const Seen& s) {
      IDOnly id;
      if (json::decode(s.body, id, json::Mode::Lenient)) return Answer{400, "{}"};
      if (Answer a; refuse("/exchange/challenge", id.DeviceID, a)) return a;
      protocol::Challenge c{"session", id.DeviceID, "nonce", Time::now().utc().add(60s)};
      return Answer{200, data(c)};
    });
    hub.on("/exchange/session", [this](const Seen& s) {
      protocol::Authentication a;
      if (json::decode(s.body, a, json::Mode::Lenient)) return Answer{400, "{}"};
      if (Answer r; refuse("/exchange/session", a.Challenge.DeviceID, r)) return r;
      // Taken only after refuse() has returned, because refuse() locks the same mutex and
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu);
      // The number comes from the size of the map, so reading the size and inserting the token
      // must happen under one lock, or two proofs could get the same token. Clearing the map
      // starts again at tok-1.
      const std::string token = "tok-" + std::to_string(tokens.size() + 1);
      tokens[token] = a.Challenge.DeviceID;
      return Answer{200, data(protocol::Session{token, Time::now().utc().add(15min)})};
    });
    hub.on("/exchange/sample", [this](const Seen& s) {
      protocol::Telemetry t;
      if (json::decode(s.body, t, json::Mode::Lenient)) return Answer{400, "{}"};
      std::string device;
      {
        std::lock_guard lock(mu);
        // Drops the seven characters of the scheme, so "Bearer tok-1" is looked up as "tok-1".
        auto it = tokens.find(s.authorization.substr(std::string_view("Bearer ").size()));
        if (it == tokens.end()) return Answer{401, refusal(codes::kSessionRequired)};
        device = it->second;
        // Recorded before the script may refuse the sample, so the sequence checks see refused
        // samples too. The block ends here to release the mutex before refuse() takes it.
        sent.push_back({device, t.Sequence});
      }
      if (Answer a; refuse("/exchange/sample", device, a)) return a;
      std::lock_guard lock(mu);
      // Hashes the body exactly as received, so it can be compared with the hash in the device's
      // ledger.
      acked.push_back({device, t.Sequence, crypto::sha256Hex(s.body)});
      return Answer{200, data(protocol::Acknowledgement{t.Sequence})};
    });
  }

  // Wraps a record in the "data" envelope of a successful answer. The encoder has to append to the
  // text already in out, since the closing brace is added to the same string.
  template <class T>
  static std::string data(const T& v) {
    std::string out = "{\"data\":";
    EXPECT_FALSE(json::encode(v, out));
    return out + "}\n";
  }
  // The code is inserted as it is, without JSON escaping, so it must hold no quotes or
  // backslashes.
  static std::string refusal(std::string_view code) {
    return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
  }

  // Consults the test's script for path and device.
  bool refuse(const std::string& path, const std::string& device, Answer& out) {
    // The lock is held while the script runs. A script may therefore change its captured variables
    // without a lock of its own, but it must not lock mu.
    std::lock_guard lock(mu);
    if (!script) return false;
    auto a = script(path, device);
    if (!a) return false;
    out = *a;
    return true;
  }

  // Settings for a short run. The state directory is the same on each call within a test, which is
  // what lets a second run pick up the first one's devices.
  SimOptions options(std::size_t devices, std::chrono::milliseconds duration) {
    SimOptions o;
    HubURL url;
    EXPECT_FALSE(parseHubURL(hub.url(), url));
    o.hubs = {url};
    o.gatewayKey = "gateway-key";
    // Eight codes are more than any test here uses, and their numbers show in which order they
    // were handed out.
    for (int i = 0; i < 8; ++i) o.codes.push_back("code-" + std::to_string(i));
    o.stateDir = dir.file("state");
    o.devices = devices;
    o.miners = 3;
    o.interval = 50ms;
    o.duration = duration;
    o.timeout = 2000ms;
    o.workers = 2;
    // The waits are small against runs of a few hundred milliseconds: three refusals cost at most
    // 120 ms of ordinary back-off, and a long one at most 150 ms, so a device still has time to
    // send samples.
    o.backOff.base = 5ms;
    o.backOff.cap = 40ms;
    o.backOff.longMin = 100ms;
    o.backOff.longMax = 150ms;
    return o;
  }

  std::vector<LedgerEntry> ledger() {
    std::vector<LedgerEntry> out;
    EXPECT_FALSE(readLedger(dir.file("state") + "/ledger", out));
    return out;
  }
  // Counts from the start of the test, not of the latest run; a test that runs several simulations
  // subtracts an earlier count.
  std::size_t count(const std::string& path) {
    std::size_t n = 0;
    for (const Seen& s : hub.seen()) n += s.path == path;
    return n;
  }

  using Script = std::function<std::optional<Answer>(const std::string&, const std::string&)>;
  // Guards script, tokens, acked and sent, which the hub's handlers share with the test body. The
  // tests read acked and sent without it, but only after runSimulation has returned.
  std::mutex mu;
  // Returns the refusal to send, or nullopt to let the request be served. An empty function
  // refuses nothing.
  Script script;
  std::map<std::string, std::string> tokens;           // token -> device
  std::vector<LedgerEntry> acked;                      // what the hub acknowledged
  std::vector<std::pair<std::string, uint64_t>> sent;  // every sample with a known session
  // Atomic because the enrollment handler raises it without holding mu.
  std::atomic<int> enrolled{0};
  qx::test::TempDir dir;
  // Declared last so that it is destroyed first, while the members its handlers reach through this
  // still exist.
  TestHub hub;
};

TEST_F(Fleet, EveryAcknowledgedSampleIsInTheLedgerOnce) {
  SimReport r;
  ASSERT_FALSE(runSimulation(options(3, 600ms), r));
  EXPECT_EQ(r.Enrolled, 3u);
  EXPECT_EQ(r.WithSession, 3u);
  EXPECT_TRUE(r.Stuck.empty());
  // More than two acknowledged samples per device on average, so the comparison below has
  // something to compare.
  ASSERT_GT(r.Acknowledged, 6u);
  const auto entries = ledger();
  ASSERT_EQ(entries.size(), acked.size());
  EXPECT_EQ(entries.size(), r.Acknowledged);
  // Sets, because the order of lines from different devices is not fixed. A set hides duplicates,
  // so the sizes are compared as well.
  std::set<std::tuple<std::string, uint64_t, std::string>> hubSide, ours;
  for (const auto& e : acked) hubSide.insert({e.Device, e.Sequence, e.SHA256});
  for (const auto& e : entries) ours.insert({e.Device, e.Sequence, e.SHA256});
  EXPECT_EQ(ours, hubSide);
  EXPECT_EQ(ours.size(), entries.size());  // no line twice
}

TEST_F(Fleet, RefusalsAreAnsweredAsAWellMadeDevice) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string_view code;
    int times;  // refused this many times per device, then served
    // Selects the expectations: a final refusal stops the device for good, any other must be
    // followed by acknowledged samples.
    bool final;
  } cases[] = {
      {"401 on a sample: a new session", "/exchange/sample", 401, codes::kSessionRequired, 1,
       false},
      {"503 on a sample: back off and go on", "/exchange/sample", 503, codes::kRegistryUnavailable,
       3, false},
      {"429 on a proof: back off and go on", "/exchange/session", 429, codes::kRateLimited, 3,
       false},
      {"revoked on a proof: not final", "/exchange/session", 403, codes::kDeviceRevoked, 1, false},
      {"challenge invalid: not final", "/exchange/challenge", 403, codes::kChallengeInvalid, 1,
       false},
      {"revoked on a sample: final", "/exchange/sample", 403, codes::kDeviceRevoked, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state directory for each case, so a stored revocation or sequence does not carry over
    // from the case before.
    std::filesystem::remove_all(dir.file("state"));
    std::map<std::string, int> refused;
    {
      std::lock_guard lock(mu);
      acked.clear();
      sent.clear();
      // Captures refused and c by reference, so the script has to be removed again before this
      // pass of the loop ends.
      script = [&](const std::string& path, const std::string& device) -> std::optional<Answer> {
        if (path != c.path || refused[device] >= c.times) return std::nullopt;
        ++refused[device];
        return Answer{c.status, refusal(c.code)};
      };
    }
    // The hub's record also holds the sessions of earlier cases, hence the difference.
    const std::size_t sessionsBefore = count("/exchange/session");
    SimReport r;
    ASSERT_FALSE(runSimulation(options(2, 700ms), r));
    std::size_t sessions = count("/exchange/session") - sessionsBefore;
    {
      std::lock_guard lock(mu);
      script = nullptr;
    }
    // With two devices, a case refused three times per device must report 6 refusals. In the final
    // case the script would refuse up to 1000 times, yet only 2 may be reported: one per device.
    EXPECT_EQ(r.Refusals[std::string(c.code)], c.final ? 2u : 2u * c.times);
    if (c.final) {
      EXPECT_EQ(r.Revoked.size(), 2u);
      EXPECT_EQ(r.Acknowledged, 0u);
      // One refused sample each, then silence.
      EXPECT_EQ(refused.size(), 2u);
      for (const auto& [device, n] : refused) EXPECT_EQ(n, 1) << device;
      // The revocation must also be on disk, so that a later run can know of it.
      DeviceRecord rec;
      bool found = false;
      StateDir d;
      ASSERT_FALSE(d.open(dir.file("state")));
      ASSERT_FALSE(d.loadDevice(0, rec, found));
      EXPECT_TRUE(found && rec.Revoked);
    } else {
      EXPECT_TRUE(r.Revoked.empty());
      EXPECT_EQ(r.WithSession, 2u);
      EXPECT_GT(r.Acknowledged, 2u);
    }
    if (c.status == 401) EXPECT_EQ(sessions, 4u);  // one more per device
    // A refused sample may have been stored: its sequence is never sent
    // again, and each device's sequences only grow.
    std::map<std::string, uint64_t> last;
    // An unseen device starts at 0 in the map, so its first sequence must be at least 1.
    for (const auto& [device, sequence] : sent) {
      EXPECT_GT(sequence, last[device]) << device;
      last[device] = sequence;
    }
  }
}

// Three runs over one state directory: three new devices, then the same three plus a fourth, then
// a run in which the fourth one's record has been deleted.
TEST_F(Fleet, AResumedRunReusesNoCodeAndNoSequence) {
  SimReport first;
  ASSERT_FALSE(runSimulation(options(3, 400ms), first));
  ASSERT_EQ(count("/bootstrap/enroll"), 3u);
  std::map<std::string, uint64_t> highest;
  for (const auto& e : ledger()) highest[e.Device] = std::max(highest[e.Device], e.Sequence);
  // Three entries mean that each device had at least one sample acknowledged, so each has a
  // sequence to continue from.
  ASSERT_EQ(highest.size(), 3u);

  // The hub forgot every session (a restart): the devices prove again.
  {
    std::lock_guard lock(mu);
    tokens.clear();
  }
  // Device 1 as a crash would leave it: sequences reserved beyond the last
  // one acknowledged, some perhaps sent. None of them is sent again.
  DeviceRecord crashed;
  {
    StateDir d;
    bool found = false;
    ASSERT_FALSE(d.open(dir.file("state")));
    ASSERT_FALSE(d.loadDevice(0, crashed, found));
    ASSERT_TRUE(found);
    // If the stored sequence is 8, Sent becomes 58 and the next sample must carry at least 59.
    crashed.Sent = crashed.Device.Sequence + 50;
    ASSERT_FALSE(d.saveDevice(0, crashed, true));
  }
  // New lines are expected after the old ones, so entries from this index on belong to the second
  // run.
  const std::size_t firstLines = ledger().size();
  SimOptions o = options(4, 400ms);
  SimReport second;
  ASSERT_FALSE(runSimulation(o, second));
  EXPECT_TRUE(second.Stuck.empty());
  // Only the new device enrolled, with the fourth code.
  const auto seen = hub.seen();
  std::vector<std::string> enrollCodes;
  for (const Seen& s : seen) {
    if (s.path != "/bootstrap/enroll") continue;
    protocol::Enrollment e;
    ASSERT_FALSE(json::decode(s.body, e, json::Mode::Lenient));
    enrollCodes.push_back(e.Code);
  }
  // The first run's three devices enrol at once, in any order; the second
  // run's only enrollment comes after them.
  ASSERT_EQ(enrollCodes.size(), 4u);
  // Only the first three are sorted; the fourth stays in place, which also checks that code-3 was
  // used last.
  std::sort(enrollCodes.begin(), enrollCodes.begin() + 3);
  EXPECT_EQ(enrollCodes, (std::vector<std::string>{"code-0", "code-1", "code-2", "code-3"}));
  // Every device's samples go on above where they stopped.
  const auto all = ledger();
  ASSERT_GT(all.size(), firstLines);
  for (std::size_t i = firstLines; i < all.size(); ++i) {
    auto it = highest.find(all[i].Device);
    // The fourth device has no entry in highest, so it has no lower bound to meet.
    if (it != highest.end()) EXPECT_GT(all[i].Sequence, it->second) << all[i].Device;
    if (all[i].Device == crashed.Device.DeviceID) EXPECT_GT(all[i].Sequence, crashed.Sent);
  }

  // A code handed out is never handed out again, even when the device that
  // took it is gone from the directory: a fresh device takes the next one.
  std::filesystem::remove(dir.file("state") + "/device-000004.json");
  SimReport third;
  ASSERT_FALSE(runSimulation(options(4, 200ms), third));
  // Overwritten by each enrollment in turn, so after the loop it holds the latest one.
  protocol::Enrollment last;
  for (const Seen& s : hub.seen()) {
    if (s.path == "/bootstrap/enroll")
      ASSERT_FALSE(json::decode(s.body, last, json::Mode::Lenient));
  }
  EXPECT_EQ(last.Code, "code-4");
}

// Two codes for three devices: the run itself still succeeds, and the shortage appears in the
// report as one stuck device.
TEST_F(Fleet, NoCodeLeftIsReportedAsStuck) {
  SimOptions o = options(3, 200ms);
  o.codes.resize(2);
  SimReport r;
  ASSERT_FALSE(runSimulation(o, r));
  EXPECT_EQ(r.Enrolled, 2u);
  ASSERT_EQ(r.Stuck.size(), 1u);
  EXPECT_NE(r.Stuck[0].find("no unused enrollment code"), std::string::npos) << r.Stuck[0];
}

}  // namespace
}  // namespace qx::agent
