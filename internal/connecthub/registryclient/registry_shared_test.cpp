// The shared registry client (ClientSettings::Connections): connections kept
// alive and reused across calls over http and https, and every way a kept
// connection can go bad never reaching a caller as a wrong answer.
#include <gtest/gtest.h>

#include "internal/connecthub/registryclient/testing/client_fixture.h"

namespace qx::devices {
namespace {

using namespace registry_test;
using testing::FakeOptions;
using testing::Received;

// A fake that keeps connections alive and answers "device" and "peers" with
// the device_id it was sent (or "peers"), so a caller can tell its own answer
// from another's.
FakeOptions keeping(bool tls, std::chrono::milliseconds idle = 0ms) {
  FakeOptions o;
  o.tls = tls;
  o.keepAlive = true;
  o.idleTimeout = idle;
  return o;
}

Reply echo(const Received& r) {
  std::string id = "peers";
  if (auto at = r.body.find(R"("device_id":")"); at != std::string::npos) {
    at += 13;
    id = r.body.substr(at, r.body.find('"', at) - at);
  }
  return Reply::JSON(200, R"({"data":{"id":")" + id + R"("}})");
}

void answerEverything(FakeRegistry& fake) {
  for (const char* action : {"device", "peers", "enroll", "challenge", "consume", "sample"})
    fake.Answer(action, echo);
}

// A client for fake: the shared one with idle connections, trusting the
// fake's certificate (written to ca) for https.
RegistryHTTP sharedFor(const FakeRegistry& fake, std::size_t idle, const TempFile* ca,
                       ClientSettings settings = {}) {
  settings.Connections = idle;
  if (ca) settings.CAFile = ca->path();
  return RegistryHTTP(fake.URL(), "k", settings);
}

// Runs one call of action and checks its answer is the one for id.
void expectAnswer(RegistryHTTP& reg, const std::string& id, std::string_view action = "device") {
  Thing out;
  ASSERT_EQ(run(reg, out, {}, action, {{"device_id", id}}), Error());
  EXPECT_EQ(out.ID, id);
}

// Both schemes: every behaviour of the shared client holds over TLS too.
class SharedClient : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  // The certificate of fake, trusted by the client (none for http).
  std::unique_ptr<TempFile> trust(const FakeRegistry& fake) {
    if (!tls()) return nullptr;
    return std::make_unique<TempFile>("shared_ca", fake.CertificatePEM());
  }
};

INSTANTIATE_TEST_SUITE_P(Schemes, SharedClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(SharedClient, SequentialCallsReuseOneConnection) {
  FakeRegistry fake(keeping(tls()));
  answerEverything(fake);
  auto ca = trust(fake);
  RegistryHTTP reg = sharedFor(fake, 4, ca.get());
  for (int i = 0; i < 20; ++i) expectAnswer(reg, "d" + std::to_string(i));
  EXPECT_EQ(fake.Accepted(), 1u);
  if (tls()) {
    EXPECT_EQ(fake.Handshakes(), 1u);
  }
  // The request is the per-call client's, byte for byte: no header added.
  const Received last = fake.Requests().back();
  EXPECT_EQ(last.line, "POST /quorix/internal/bpi/device HTTP/1.1");
  EXPECT_EQ(last.headers.size(), 4u);
  EXPECT_FALSE(last.Header("connection").has_value());
}

TEST_P(SharedClient, WithoutConnectionsEveryCallHasItsOwn) {
  FakeRegistry fake(keeping(tls()));
  answerEverything(fake);
  auto ca = trust(fake);
  // A trust file alone does not make the client shared.
  RegistryHTTP reg = sharedFor(fake, 0, ca.get());
  for (int i = 0; i < 5; ++i) expectAnswer(reg, "d" + std::to_string(i));
  EXPECT_EQ(fake.Accepted(), 5u);
  const auto reqs = fake.Requests();
  for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].connection, i + 1);
  EXPECT_TRUE(eventually([&] { return fake.Open() == 0; }));
}

TEST_P(SharedClient, ConnectionCloseIsHonoured) {
  FakeRegistry fake(keeping(tls()));
  auto ca = trust(fake);
  // The registry hangs up a moment after answering: a client that kept the
  // connection would send the next request on it and lose it ("sample" is
  // never repeated).
  fake.Answer("sample", [](const Received& r) {
    Reply reply = echo(r);
    reply.headers.emplace_back("Connection", "close");
    reply.linger = 300ms;
    return reply;
  });
  RegistryHTTP reg = sharedFor(fake, 4, ca.get());
  for (int i = 0; i < 3; ++i) expectAnswer(reg, "d" + std::to_string(i), "sample");
  EXPECT_EQ(fake.Accepted(), 3u);
  EXPECT_EQ(fake.Requests().size(), 3u);  // nothing was sent on a closed one
}

TEST_P(SharedClient, IdleConnectionClosedByTheRegistryIsDroppedBeforeUse) {
  FakeRegistry fake(keeping(tls(), 50ms));
  answerEverything(fake);
  auto ca = trust(fake);
  RegistryHTTP reg = sharedFor(fake, 4, ca.get());
  for (int round = 0; round < 3; ++round) {
    // "sample" is never repeated: only noticing the dead connection before
    // sending saves it.
    expectAnswer(reg, "d" + std::to_string(round), "sample");
    ASSERT_TRUE(eventually([&] { return fake.Open() == 0; }));  // the registry hung up
  }
  EXPECT_EQ(fake.Accepted(), 3u);
  // Each dead connection was noticed before use: no request was lost on one
  // and none was repeated.
  EXPECT_EQ(fake.Requests().size(), 3u);
  // Every new TLS connection resumes the session of the one before it.
  if (tls()) {
    EXPECT_EQ(fake.Handshakes(), 3u);
    EXPECT_EQ(fake.Resumed(), 2u);
  }
}

TEST_P(SharedClient, StalledCancelledAndFailedCallsNeverLeaveTheirConnection) {
  FakeRegistry fake(keeping(tls()));
  auto ca = trust(fake);
  fake.Answer("device", echo);
  RegistryHTTP reg = sharedFor(fake, 4, ca.get(), shortDeadline());

  struct Case {
    std::string name;
    Reply reply;
    bool cancel = false;
    std::string err;
  } cases[] = {
      {"headers late", stalled({}, 30s), false, kUnavailable},
      {"body stalls past the deadline", stalled({R"({"data":{"id":)"}), false, kInvalid},
      {"cancelled while waiting", stalled({}, 30s), true, kUnavailable},
      {"cancelled in the body", stalled({R"({"data":)"}), true, kUnavailable},
      {"body cut off",
       [] {
         Reply r = stalled({R"({"data":{"id")"});
         r.then = Reply::Then::Close;
         return r;
       }(),
       false, kInvalid},
      {"envelope, then the rest never comes", stalled({R"({"data":{"id":"s"}})"}), false, ""},
      {"not JSON", Reply::JSON(502, "<html></html>"), false, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAnswer(reg, "before");  // a kept connection for the bad answer to land on
    const std::size_t used = fake.Requests().back().connection;
    fake.Enqueue(c.reply);
    Context ctx;
    std::thread canceller;
    if (c.cancel) {
      // seen by value: this block ends before the thread reads it.
      const std::size_t seen = fake.Requests().size();
      canceller = std::thread([&, seen] {
        eventually([&] { return fake.Requests().size() > seen; });
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
      });
    }
    auto start = Clock::now();
    EXPECT_EQ(run(reg, ctx), Error(c.err));
    EXPECT_LT(Clock::now() - start, 8s);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(fake.Requests().back().connection, used);  // it went on the kept one

    // The next call is answered rightly, on another connection.
    expectAnswer(reg, "after");
    EXPECT_NE(fake.Requests().back().connection, used);
  }
}

// Every answer reads the same through the shared client, and whatever an
// answer leaves behind on its connection never becomes the next call's.
TEST_P(SharedClient, AnswersReadAsThePerCallClientReadsThem) {
  FakeRegistry fake(keeping(tls()));
  auto ca = trust(fake);
  RegistryHTTP reg = sharedFor(fake, 4, ca.get());
  for (const auto& c : answerCases()) {
    SCOPED_TRACE(c.name);
    fake.Enqueue(c.reply);
    Thing out{.ID = "untouched"};
    expectAnswerRead(c, run(reg, out), out);
    fake.Enqueue(Reply::JSON(200, R"({"data":{"id":"next"}})"));
    Thing next;
    EXPECT_EQ(run(reg, next), Error());
    EXPECT_EQ(next.ID, "next");
  }
  // Well-formed answers left their connection in use.
  EXPECT_LT(fake.Accepted(), answerCases().size());
}

// The registry hangs up on a kept connection after reading the request, as
// one that closes an idle connection just when it is reused would.
TEST_P(SharedClient, OnlySafeActionsAreRepeatedAfterAKeptConnectionFails) {
  struct Case {
    std::string action;
    bool repeated;
  } cases[] = {
      {"device", true},   {"peers", true},      {"enroll", true},
      {"consume", false}, {"challenge", false}, {"sample", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    FakeRegistry fake(keeping(tls()));
    answerEverything(fake);
    auto ca = trust(fake);
    RegistryHTTP reg = sharedFor(fake, 4, ca.get());
    expectAnswer(reg, "first");
    Reply hangUp;
    hangUp.noAnswer = true;
    fake.Enqueue(hangUp);

    Thing out;
    Error err = run(reg, out, {}, c.action, {{"device_id", "again"}});
    const auto reqs = fake.Requests();
    std::size_t sent = 0;
    for (const auto& r : reqs)
      sent += r.action == c.action && r.body.find("again") != std::string::npos;
    if (c.repeated) {
      EXPECT_EQ(err, Error());
      EXPECT_EQ(out.ID, "again");
      EXPECT_EQ(sent, 2u);
      EXPECT_EQ(reqs.back().connection, 2u);  // on a new connection
    } else {
      EXPECT_EQ(err, Error(kUnavailable));
      EXPECT_EQ(sent, 1u);
    }
  }
}

TEST_P(SharedClient, NoRepeatOnceTheAnswerBeganOrOnANewConnection) {
  FakeRegistry fake(keeping(tls()));
  answerEverything(fake);
  auto ca = trust(fake);
  RegistryHTTP reg = sharedFor(fake, 4, ca.get());

  // A new connection that fails is not tried again.
  Reply hangUp;
  hangUp.noAnswer = true;
  fake.Enqueue(hangUp);
  EXPECT_EQ(run(reg), Error(kUnavailable));
  EXPECT_EQ(fake.Requests().size(), 1u);

  // A kept connection whose answer was cut off after its headers.
  expectAnswer(reg, "kept");
  Reply cut = stalled({R"({"data")"});
  cut.then = Reply::Then::Close;
  fake.Enqueue(cut);
  const std::size_t before = fake.Requests().size();
  EXPECT_EQ(run(reg), Error(kInvalid));
  EXPECT_EQ(fake.Requests().size(), before + 1);
}

TEST_P(SharedClient, CallsBeyondTheIdleSetOpenExtraConnectionsClosedAfterUse) {
  FakeRegistry fake(keeping(tls()));
  auto ca = trust(fake);
  fake.Answer("device", [](const Received& r) {
    Reply reply = echo(r);
    reply.delay = 300ms;  // long enough for all six to be in flight at once
    return reply;
  });
  RegistryHTTP reg = sharedFor(fake, 2, ca.get());
  constexpr int kCalls = 6;
  auto burst = [&] {
    std::vector<Input> ins(kCalls);
    for (int i = 0; i < kCalls; ++i) ins[i] = {{"device_id", "b" + std::to_string(i)}};
    const Burst b = concurrently(reg, ins);
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(b.errs[i], Error());
      EXPECT_EQ(b.outs[i].ID, "b" + std::to_string(i));
    }
  };
  burst();
  EXPECT_EQ(fake.Accepted(), std::size_t{kCalls});
  EXPECT_TRUE(eventually([&] { return fake.Open() == 2; }));  // the extra four were closed
  // The two kept ones serve sequential calls without a new connection.
  for (int i = 0; i < 4; ++i) expectAnswer(reg, "s" + std::to_string(i));
  EXPECT_EQ(fake.Accepted(), std::size_t{kCalls});
}

// Sixteen calls at once from two threads of one io_context (as the hub's
// slots allow), each getting its own answer; then sixteen stalled ones
// cancelled, which must leave no descriptor behind.
TEST_P(SharedClient, SixteenConcurrentCallsGetTheirOwnAnswers) {
  FakeRegistry fake(keeping(tls()));
  auto ca = trust(fake);
  fake.Answer("device", echo);
  RegistryHTTP reg = sharedFor(fake, 8, ca.get());
  constexpr int kCalls = 16;
  expectAnswer(reg, "warm");  // the pool and its thread exist from here on

  for (int round = 0; round < 4; ++round) {
    std::vector<Input> ins(kCalls);
    for (int i = 0; i < kCalls; ++i)
      ins[i] = {{"device_id", "c" + std::to_string(round) + "-" + std::to_string(i)}};
    const Burst burst = concurrently(reg, ins);
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(burst.errs[i], Error());
      EXPECT_EQ(burst.outs[i].ID, ins[i]["device_id"]);
    }
  }
  // Each round of sixteen finds at most eight kept connections: the first
  // opens up to sixteen, every later one up to eight more.
  EXPECT_LE(fake.Accepted(), std::size_t{kCalls + 3 * (kCalls - 8)});

  // The connections beyond the eight kept were closed by the client after
  // use; count descriptors only once the fake has closed its ends of them too.
  ASSERT_TRUE(eventually([&] { return fake.Open() <= 8; })) << fake.Open();
  const std::size_t fdsBefore = openDescriptors();
  const std::size_t keptBefore = fake.Open();
  fake.Answer("device", stalled({R"({"data":)"}));
  const std::size_t seenBefore = fake.Requests().size();
  const Burst stalledBurst =
      concurrently(reg, std::vector<Input>(kCalls, Input{{"device_id", "stall"}}),
                   [&] { return fake.Requests().size() == seenBefore + kCalls; });
  for (const auto& e : stalledBurst.errs) EXPECT_EQ(e, Error(kUnavailable));
  // Every cancelled call's connection is closed, the kept ones they took
  // included: both ends of each (the fake's live in this process too).
  EXPECT_TRUE(eventually([&] { return fake.Open() == 0; }));
  EXPECT_TRUE(eventually([&] { return openDescriptors() == fdsBefore - 2 * keptBefore; }))
      << openDescriptors() << " " << fdsBefore << " " << keptBefore;
}

TEST(SharedClientTLS, UntrustedRefusedAndAPrivateCATrusted) {
  FakeRegistry fake(keeping(true));
  answerEverything(fake);
  TempFile ca("shared_private_ca", fake.CertificatePEM());
  {
    SCOPED_TRACE("system store");
    RegistryHTTP reg = sharedFor(fake, 4, nullptr);
    EXPECT_EQ(run(reg), Error(kUnavailable));
    EXPECT_TRUE(fake.Requests().empty());
  }
  {
    SCOPED_TRACE("the registry's CA file");
    RegistryHTTP reg = sharedFor(fake, 4, &ca);
    expectAnswer(reg, "trusted");
  }
  FakeRegistry other({.tls = true, .certNames = {"registry.example"}, .keepAlive = true});
  TempFile otherCA("shared_other_ca", other.CertificatePEM());
  RegistryHTTP wrongName = sharedFor(other, 4, &otherCA);
  EXPECT_EQ(run(wrongName), Error(kUnavailable));
  EXPECT_TRUE(other.Requests().empty());
}

TEST(SharedClientTLS, TrustsCAFile) {
  FakeRegistry fake({.tls = true});
  TempFile ca("trusts_ca", fake.CertificatePEM());
  TempFile junk("trusts_junk", "not a certificate\n");
  TempFile empty("trusts_empty", "");
  EXPECT_TRUE(RegistryHTTP::TrustsCAFile(ca.path()));
  EXPECT_FALSE(RegistryHTTP::TrustsCAFile(junk.path()));
  EXPECT_FALSE(RegistryHTTP::TrustsCAFile(empty.path()));
  EXPECT_FALSE(RegistryHTTP::TrustsCAFile(ca.path() + ".missing"));
}

TEST(SharedClientLifetime, DestroyingTheClientClosesItsKeptConnections) {
  FakeRegistry fake(keeping(false));
  answerEverything(fake);
  {
    RegistryHTTP reg = sharedFor(fake, 4, nullptr);
    expectAnswer(reg, "a");
    EXPECT_EQ(fake.Open(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return fake.Open() == 0; }));
}

}  // namespace
}  // namespace qx::devices
