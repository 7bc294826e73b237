#include "internal/platform/web/health_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/http/testing/fake.h"

namespace qx::web {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Two parts on a clock the test moves; the registry's probe waits on a gate
// the test opens, and reports what `reachable` says.
struct Fixture {
  boost::asio::io_context io;
  steady::time_point at{1000h};
  boost::asio::steady_timer gate{io, steady::time_point::max()};
  bool reachable = true;
  int probes = 0;
  std::shared_ptr<health::PartStatus> registry =
      std::make_shared<health::PartStatus>(nullptr, [this] { return at; });
  std::shared_ptr<health::PartStatus> store =
      std::make_shared<health::PartStatus>(nullptr, [this] { return at; });
  Router router;

  Fixture() {
    addHealthRoutes(router, {{"registry", registry,
                              [this](Context) -> boost::asio::awaitable<void> {
                                ++probes;
                                boost::system::error_code ec;
                                co_await gate.async_wait(
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                                reachable ? registry->succeeded() : registry->failed();
                              }},
                             {"session_store", store, [](Context) -> boost::asio::awaitable<void> {
                                co_return;  // never due below: the store had a good call
                              }}});
    store->succeeded();
  }
  // Starts GET path; run() or poll() the context to let it go on.
  void get(const std::string& path, http::FakeRequest& r, http::FakeResponse& w) {
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { co_await router.serve(r, w); },
        boost::asio::detached);
  }
};

TEST(HealthRoutes, ReadyzProbesOnceAtATimeAndAnswersFromTheState) {
  Fixture f;
  http::FakeRequest r1("GET", "/readyz"), r2("GET", "/readyz");
  http::FakeResponse w1, w2;
  // Both checks come while the first probe is out: one probe, and the
  // second check answers at once from the state as it stands (up).
  f.reachable = false;
  f.get("/readyz", r1, w1);
  f.get("/readyz", r2, w2);
  f.io.poll();
  EXPECT_EQ(f.probes, 1);
  EXPECT_EQ(w1.status, 0);
  EXPECT_EQ(w2.status, 200);
  f.gate.cancel();
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(w1.status, 503);
  EXPECT_EQ(w1.body, R"({"ready":false,"parts":[{"name":"registry","up":false},)"
                     R"({"name":"session_store","up":true}]})"
                     "\n");
  // The probe's outcome stands for a while, then a new probe finds the
  // registry back.
  http::FakeRequest r3("GET", "/readyz"), r4("GET", "/readyz");
  http::FakeResponse w3, w4;
  f.get("/readyz", r3, w3);
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(f.probes, 1);
  EXPECT_EQ(w3.status, 503);
  f.at += health::PartStatus::kKept;
  f.reachable = true;
  f.gate.expires_at(steady::time_point::min());
  f.get("/readyz", r4, w4);
  f.io.restart();
  f.io.run();
  EXPECT_EQ(f.probes, 2);
  EXPECT_EQ(w4.status, 200);
}

TEST(HealthRoutes, LivezAlwaysAnswers) {
  Fixture f;
  http::FakeRequest r("GET", "/livez");
  http::FakeResponse w;
  f.get("/livez", r, w);
  f.io.run();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok\n");
  EXPECT_EQ(f.probes, 0);
}

}  // namespace
}  // namespace qx::web
