/*
 * Runs RegistryHTTP calls against a FakeRegistry on loopback and checks both ends: the requests
 * the fake recorded, and the Error and decoded output the caller got. A test scripts the fake
 * first, by action, with a fallback or with a queued reply for the next request, then makes the
 * call through the fixture's run helper. The fake's request list and accept count grow over a
 * whole test, so they also show calls that never connected. Failures fall into two codes:
 * kUnavailable when no response headers came or the call was cancelled, kInvalid when an answer
 * began but could not be read to its end.
 */
#include "internal/connecthub/registryclient/registry_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "internal/connecthub/registryclient/testing/client_fixture.h"

namespace qx::devices {
namespace {

using namespace registry_test;

TEST(RegistryHTTP, SendsOnePostWithBearerKeyAndJSONBody) {
  FakeRegistry fake;
  fake.Answer("device", Reply::JSON(200, R"({"data":{"id":"d1","revoked":true,"name":"x"}})"));
  RegistryHTTP reg(fake.URL(), "s3cret-key");

  Thing out;
  ASSERT_EQ(run(reg, out, {}, "device", {{"device_id", "d1"}, {"b", "<&>"}}), Error());
  EXPECT_EQ(out.ID, "d1");
  EXPECT_TRUE(out.Revoked);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.line, "POST /quorix/internal/bpi/device HTTP/1.1");
  const std::string body = R"({"b":"\u003c\u0026\u003e","device_id":"d1"})";
  EXPECT_EQ(r.body, body);
  // In this order: the hub's requests to the registry do not change on the wire.
  EXPECT_THAT(
      r.headers,
      ::testing::ElementsAre(
          std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(fake.Port())},
          std::pair<std::string, std::string>{"Authorization", "Bearer s3cret-key"},
          std::pair<std::string, std::string>{"Content-Type", "application/json"},
          std::pair<std::string, std::string>{"Content-Length", std::to_string(body.size())}));

  // Every call has a connection of its own, and a proxy set in the
  // environment is not used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_EQ(run(reg), Error());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(fake.Accepted(), 2u);
  // The fake notices the client's close a little later, so this polls instead of reading the count
  // once.
  EXPECT_TRUE(eventually([&] { return fake.Open() == 0; }));
}

// The path is appended to the base without normalising: a trailing slash gives "//quorix", and
// after "?tenant=a" the path becomes part of the query. The scheme matches in any case, and Host
// repeats the host as the base wrote it.
TEST(RegistryHTTP, JoinsTheURLAsPlainText) {
  FakeRegistry fake;
  fake.Otherwise(Reply::JSON(200, R"({"data":null})"));
  const std::string port = std::to_string(fake.Port());
  struct Case {
    std::string base, target, host;
  } cases[] = {
      {fake.URL(), "/quorix/internal/bpi/device", "127.0.0.1:" + port},
      {fake.URL() + "/", "//quorix/internal/bpi/device", "127.0.0.1:" + port},
      {fake.URL() + "/api/v2", "/api/v2/quorix/internal/bpi/device", "127.0.0.1:" + port},
      {fake.URL() + "/api?tenant=a", "/api?tenant=a/quorix/internal/bpi/device",
       "127.0.0.1:" + port},
      {"HTTP://localhost:" + port, "/quorix/internal/bpi/device", "localhost:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    RegistryHTTP reg(c.base, "k");
    ASSERT_EQ(run(reg), Error());
    auto reqs = fake.Requests();
    ASSERT_FALSE(reqs.empty());
    // Requests pile up over the cases, so the last one belongs to this case.
    EXPECT_EQ(reqs.back().target, c.target);
    EXPECT_EQ(reqs.back().Header("host"), c.host);
  }
}

// A base that does not parse gives an error text of its own; one that parses but cannot be dialled
// gives the plain unavailable code. Port 65536 is one above the largest TCP port, 65535.
TEST(RegistryHTTP, URLsThatCannotBeUsed) {
  struct Case {
    std::string base;
    bool parseError;  // else "CONNECT_REGISTRY_UNAVAILABLE"
  } cases[] = {
      {"http://user:pw-in-url@[::1", true},
      {"http://127.0.0.1:1/a b", true},
      {"ftp://127.0.0.1:1", false},
      {"", false},         // no scheme at all
      {"http://", false},  // no host
      {"http://127.0.0.1:65536", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    RegistryHTTP reg(c.base, "k");
    Error err = run(reg);
    if (c.parseError) {
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.text().starts_with("CONNECT_")) << err.text();
      // The first base carries a password, and an error text that quoted the URL would pass it on
      // to whatever prints the error.
      EXPECT_EQ(err.text().find("pw-in-url"), std::string::npos) << err.text();
    } else {
      EXPECT_EQ(err, Error(kUnavailable));
    }
  }
}

// The CR LF in this key would end the Authorization line and start a header of its own. The call
// must fail before it even connects, hence no accepted connection.
TEST(RegistryHTTP, KeyThatWouldBreakTheHeaderIsNeverSent) {
  FakeRegistry fake;
  RegistryHTTP reg(fake.URL(), "k\r\nX-Injected: 1");
  Error err = run(reg);
  EXPECT_EQ(err, Error(kUnavailable));
  EXPECT_EQ(fake.Accepted(), 0u);
}

// What the body and status of an answer make of a call.
TEST(RegistryHTTP, AnswersTable) {
  const std::vector<AnswerCase> cases = answerCases();
  FakeRegistry fake;
  RegistryHTTP reg(fake.URL(), "k");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Enqueue(c.reply);
    // The preset ID tells an output the call never wrote from one it filled.
    Thing out{.ID = "untouched"};
    const Error err = run(reg, out);
    expectAnswerRead(c, err, out);
  }
  EXPECT_EQ(fake.Requests().size(), std::size(cases));  // the redirect was not followed
}

TEST(RegistryHTTP, EnvelopeMustCompleteWithinTheBodyLimit) {
  // An envelope of exactly the limit is read; one byte more is not.
  const std::string open = R"({"data":")", close = R"("})";
  // Builds an envelope of exactly total bytes: open is 9 and close is 2, so total - 11 letters go
  // between. A total under 11 would wrap the unsigned subtraction.
  auto envelope = [&](std::size_t total) {
    return open + std::string(total - open.size() - close.size(), 'a') + close;
  };
  FakeRegistry fake;
  // No deadline: 32 MiB over loopback takes long under sanitizers.
  RegistryHTTP reg(fake.URL(), "k", ClientSettings{.Timeout = {}, .CAFile = ""});
  std::string got;
  auto text = [&](std::string_view data) {
    got = data;
    return Error();
  };
  auto callOnce = [&] {
    asio::io_context io;
    // If the guard below runs out first, this text stays and matches neither expected result, so a
    // hang cannot pass as success.
    Error result("unfinished");
    asio::co_spawn(io, reg.Call({}, "sample", "{}", text),
                   [&](const std::exception_ptr&, const Error& e) { result = e; });
    io.run_for(240s);  // only a guard against a hang
    return result;
  };

  fake.Enqueue(Reply::JSON(200, envelope(kRegistryBodyLimit)));
  EXPECT_EQ(callOnce(), Error());
  // The sink receives the raw JSON value with its two quotes, so the length is limit - 11 + 2.
  EXPECT_EQ(got.size(), kRegistryBodyLimit - open.size() - close.size() + 2);

  fake.Enqueue(Reply::JSON(200, envelope(kRegistryBodyLimit + 1)));
  EXPECT_EQ(callOnce(), Error(kInvalid));
}

// One deadline, two codes: what counts is whether the response headers had arrived when it ran
// out.
TEST(RegistryHTTP, DeadlineBeforeHeadersIsUnavailableAfterIsInvalid) {
  struct Case {
    std::string name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"headers late", stalled({}, 30s), kUnavailable},
      {"no answer at all",
       [] {
         Reply r;
         r.then = Reply::Then::Stall;
         r.delay = 30s;
         return r;
       }(),
       kUnavailable},
      {"body stalls", stalled({R"({"data":{"id":)"}), kInvalid},
      {"headers then nothing", stalled({}), kInvalid},
      {"chunks too slow",
       [] {
         Reply r = Reply::JSON(200, "");
         // Joined, the two chunks are a valid envelope; only the 30 s gap between them makes this
         // case fail.
         r.body = {R"({"data":)", "null}"};
         r.chunked = true;
         r.gap = 30s;
         return r;
       }(),
       kInvalid},
  };
  FakeRegistry fake;
  RegistryHTTP reg(fake.URL(), "k", shortDeadline());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Enqueue(c.reply);
    auto start = Clock::now();
    EXPECT_EQ(run(reg), Error(c.err));
    EXPECT_LT(Clock::now() - start, 10s);  // the deadline, not the fake, ended it
  }
}

TEST(RegistryHTTP, NoAnswerIsUnavailable) {
  // A port nobody listens on.
  unsigned short port;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // the later connect is refused.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  RegistryHTTP refused("http://127.0.0.1:" + std::to_string(port), "k");
  EXPECT_EQ(run(refused), Error(kUnavailable));

  FakeRegistry fake;
  Reply hangUp;
  // Here the connection succeeds and the fake hangs up without a reply; the caller sees the same
  // code as for a refused one.
  hangUp.noAnswer = true;
  fake.Enqueue(hangUp);
  RegistryHTTP reg(fake.URL(), "k");
  EXPECT_EQ(run(reg), Error(kUnavailable));
}

TEST(RegistryHTTP, CancelledContextEndsTheCallPromptly) {
  FakeRegistry fake;
  RegistryHTTP reg(fake.URL(), "k");  // the default 10 s deadline

  {
    SCOPED_TRACE("cancelled before the call");
    Context ctx;
    ctx.cancel();
    EXPECT_EQ(run(reg, ctx), Error(kUnavailable));
    EXPECT_EQ(fake.Accepted(), 0u);
  }
  // Cancelling gives kUnavailable in both states, unlike the deadline, which gives kInvalid once
  // the headers are in.
  for (const Reply& reply : {stalled({}, 60s), stalled({R"({"data":)"})}) {
    SCOPED_TRACE(reply.body.empty() ? "waiting for headers" : "reading the body");
    fake.Enqueue(reply);
    std::size_t before = fake.Requests().size();
    Context ctx;
    std::thread canceller([&] {
      // Waits until the fake has the request, so that the cancel hits a call in progress and not
      // one still to start.
      eventually([&] { return fake.Requests().size() > before; });
      std::this_thread::sleep_for(20ms);  // let the call settle into its read
      ctx.cancel();
    });
    auto start = Clock::now();
    EXPECT_EQ(run(reg, ctx), Error(kUnavailable));
    EXPECT_LT(Clock::now() - start, 8s);  // well before the 10 s deadline
    // The thread uses ctx and before by reference, so it must end before they go out of scope.
    canceller.join();
  }
}

TEST(RegistryHTTP, SixteenStalledCallsCancelledLeakNothing) {
  FakeRegistry fake;
  fake.Otherwise(stalled({R"({"data":)"}));
  RegistryHTTP reg(fake.URL(), "k");
  constexpr int kCalls = 16;

  // Taken after the fake and the client are built, so that what they hold open is in the baseline.
  std::size_t fdsBefore = openDescriptors();
  {
    std::vector<Input> ins(kCalls);
    for (int i = 0; i < kCalls; ++i) ins[i] = {{"device_id", std::to_string(i)}};
    // The predicate holds the cancel back until all sixteen requests have arrived; otherwise some
    // calls might end before they had a connection to leak.
    const Burst burst = concurrently(reg, ins, [&] { return fake.Requests().size() == kCalls; });
    EXPECT_EQ(burst.finishedBeforeCancel, 0);
    EXPECT_LT(burst.afterCancel, 8s);
    for (const auto& e : burst.errs) EXPECT_EQ(e, Error(kUnavailable));
  }
  // The fake's ends live in this process too: once it has seen every close,
  // the count must be back where it was.
  EXPECT_TRUE(eventually([&] { return fake.Open() == 0; }));
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

TEST(RegistryHTTP, TLSVerifiesTheCertificateAndTheName) {
  FakeRegistry fake({.tls = true});
  fake.Otherwise(Reply::JSON(200, R"({"data":{"id":"tls"}})"));
  // The fake's certificate is self-signed, so the same PEM serves as the CA file that trusts it.
  TempFile ca("registry_ca", fake.CertificatePEM());
  const std::string port = std::to_string(fake.Port());
  ClientSettings trusting;
  trusting.CAFile = ca.path();

  struct Case {
    std::string name, url;
    std::optional<ClientSettings> client;
    std::string err;
  } cases[] = {
      {"self-signed, system store", fake.URL(), std::nullopt, kUnavailable},
      {"trusted, by address", fake.URL(), trusting, ""},
      {"trusted, by name", "https://localhost:" + port, trusting, ""},
      {"missing CA file", fake.URL(), ClientSettings{.CAFile = ca.path() + ".missing"},
       kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHTTP reg(c.url, "k", c.client);
    Thing out;
    EXPECT_EQ(run(reg, out), Error(c.err));
    if (c.err.empty()) {
      EXPECT_EQ(out.ID, "tls");
    }
  }
  EXPECT_EQ(fake.Requests().size(), 2u);  // refused handshakes sent nothing

  // This certificate is trusted through its own CA file but names only registry.example, so the
  // name check alone must refuse the connection.
  FakeRegistry other({.tls = true, .certNames = {"registry.example"}});
  TempFile otherCA("registry_other_ca", other.CertificatePEM());
  ClientSettings s;
  s.CAFile = otherCA.path();
  RegistryHTTP wrongName(other.URL(), "k", s);
  EXPECT_EQ(run(wrongName), Error(kUnavailable));
  EXPECT_TRUE(other.Requests().empty());
}

}  // namespace
}  // namespace qx::devices
