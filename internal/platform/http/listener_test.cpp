// The listener when memory runs out: this program's allocator fails on
// demand, so the server meets a real std::bad_alloc where it makes a
// connection. A program of its own, since it replaces the global allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "internal/platform/http/conn.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/testing/test_client.h"

namespace {

// While failuresLeft > 0, allocations the size of one connection (with its
// shared_ptr control block) fail, except on the test's own thread, whose
// clients and checks allocate as usual.
std::atomic<int> failuresLeft{0};
thread_local bool exempt = false;

bool failThisOne(std::size_t n) {
  constexpr std::size_t kConn = sizeof(qx::http::Conn);
  if (exempt || n < kConn || n > kConn + 64 || failuresLeft.load() <= 0) return false;
  return failuresLeft.fetch_sub(1) > 0;
}

}  // namespace

// malloc and free pair up behind new and delete; the compiler, seeing only
// free, would warn of a mismatch in every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (failThisOne(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qx::http {
namespace {

using boost::asio::awaitable;
using test::Client;
using test::get;

class ListenerTest : public ::testing::TestWithParam<IoPool::Layout> {};

TEST_P(ListenerTest, ConnectionThatCannotBeMadeIsClosedAndAcceptingGoesOn) {
  exempt = true;
  IoPool pool(2, GetParam());
  Server server(pool, ServerOptions{.address = "127.0.0.1:0"},
                [](Request& req, Response& res) -> awaitable<void> {
                  co_await res.send(200, std::string(req.path()));
                });
  ASSERT_FALSE(server.listen());
  const std::string addr = server.address();
  Error served;
  std::thread serving([&] {
    exempt = true;
    served = server.serve();
  });
  failuresLeft = 2;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Client refused(addr);
    EXPECT_TRUE(refused.closedByServer());
  }
  // Both refusals came from the allocator, not from something else.
  EXPECT_EQ(failuresLeft.load(), 0);
  Client c(addr);
  c.send(get("/after"));
  EXPECT_EQ(c.read().body, "/after");
  server.close();
  serving.join();
  EXPECT_EQ(served.text(), kServerClosed);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ListenerTest,
                         ::testing::Values(IoPool::Layout::Shared, IoPool::Layout::PerThread),
                         [](const ::testing::TestParamInfo<IoPool::Layout>& info) {
                           return info.param == IoPool::Layout::Shared ? "Shared" : "PerThread";
                         });

}  // namespace
}  // namespace qx::http
