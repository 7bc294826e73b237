#include "internal/platform/work/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qx::work {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// An io_context on a thread of its own, standing in for an I/O thread.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

  // Waits until everything posted before has run.
  void sync() {
    std::promise<void> done;
    boost::asio::post(io_, [&done] { done.set_value(); });
    done.get_future().get();
  }

  // Runs a coroutine there and waits for what it returns.
  template <class T>
  T await(std::function<awaitable<T>()> make) {
    std::promise<T> done;
    boost::asio::co_spawn(
        io_, [&]() -> awaitable<void> { done.set_value(co_await make()); }, boost::asio::detached);
    return done.get_future().get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Blocks pool threads until opened.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Pool, RunsOffTheCallerAndResumesOnItsExecutor) {
  IoThread caller;  // outlives the pool, whose threads post to it
  Pool pool(2);
  struct Seen {
    std::thread::id worked, resumed;
    int result = 0;
  };
  const Seen seen = caller.await<Seen>([&]() -> awaitable<Seen> {
    Seen s;
    std::optional<int> r = co_await pool.run(Context(), [&s] {
      s.worked = std::this_thread::get_id();
      return 42;
    });
    s.resumed = std::this_thread::get_id();
    s.result = r.value_or(-1);
    co_return s;
  });
  EXPECT_EQ(seen.result, 42);
  EXPECT_NE(seen.worked, caller.id());
  EXPECT_EQ(seen.resumed, caller.id());
}

// A caller that runs its own io_context until its coroutine is done may
// destroy that io_context at once: the pool thread that resumed the waiter
// must be finished with it by then.
TEST(Pool, CallerMayDestroyItsExecutorOnceResumed) {
  Pool pool(2);
  for (int i = 0; i < 200; ++i) {
    int got = 0;
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            got = (co_await pool.run(Context(), [i] { return i; })).value_or(-1);
          },
          boost::asio::detached);
      io.run();
    }
    ASSERT_EQ(got, i);
  }
}

TEST(Pool, NeverRunsMoreThanItsThreadsAtOnce) {
  constexpr unsigned kThreads = 2;
  constexpr int kJobs = 64;
  std::vector<std::unique_ptr<IoThread>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(std::make_unique<IoThread>());
  Pool pool(kThreads);
  std::atomic<int> running{0}, most{0};
  std::atomic<int> sum{0};
  std::latch finished(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    boost::asio::co_spawn(
        callers[i % callers.size()]->io(),
        [&, i]() -> awaitable<void> {
          std::optional<int> r = co_await pool.run(Context(), [&, i] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);
            --running;
            return i;
          });
          sum += r.value_or(-100000);
          finished.count_down();
        },
        boost::asio::detached);
  }
  finished.wait();
  EXPECT_EQ(sum, kJobs * (kJobs - 1) / 2);
  EXPECT_LE(most, static_cast<int>(kThreads));
  EXPECT_GE(most, 1);
}

TEST(Pool, CancelledWhileQueuedNeverRunsAndFreesWhatItHeld) {
  IoThread caller;
  Pool pool(1);
  Gate gate;
  // Occupies the only thread.
  std::promise<std::optional<int>> first;
  boost::asio::co_spawn(
      caller.io(),
      [&]() -> awaitable<void> {
        first.set_value(co_await pool.run(Context(), [&gate] {
          gate.pass();
          return 1;
        }));
      },
      boost::asio::detached);

  Context ctx;
  auto held = std::make_shared<std::string>(1 << 20, 'x');
  const std::weak_ptr<std::string> watch = held;
  std::atomic<bool> ran{false};
  std::promise<std::optional<std::size_t>> second;
  boost::asio::co_spawn(
      caller.io(),
      [&, held = std::move(held)]() mutable -> awaitable<void> {
        // Named: g++ 12 destroys a lambda temporary of a co_await expression
        // twice, which would release held twice.
        auto work = [&ran, held = std::move(held)] {
          ran = true;
          return held->size();
        };
        second.set_value(co_await pool.run(ctx, std::move(work)));
      },
      boost::asio::detached);
  while (pool.queued() == 0) std::this_thread::sleep_for(1ms);
  ctx.cancel();
  // Resumed while the thread is still busy with the first job.
  EXPECT_FALSE(second.get_future().get().has_value());
  caller.sync();  // the waiting coroutine has finished
  EXPECT_TRUE(watch.expired()) << watch.use_count();
  gate.open();
  EXPECT_EQ(first.get_future().get(), 1);
  EXPECT_FALSE(ran);
}

TEST(Pool, CancelledWhileRunningStopsWaiting) {
  IoThread caller;
  Pool pool(1);
  Gate gate;
  std::latch started(1);
  std::atomic<bool> finished{false};
  Context ctx;
  std::promise<std::optional<int>> result;
  boost::asio::co_spawn(
      caller.io(),
      [&]() -> awaitable<void> {
        result.set_value(co_await pool.run(ctx, [&] {
          started.count_down();
          gate.pass();
          finished = true;
          return 7;
        }));
      },
      boost::asio::detached);
  started.wait();
  ctx.cancel();
  EXPECT_FALSE(result.get_future().get().has_value());
  EXPECT_FALSE(finished);  // the work is still running
  gate.open();
  // The pool stays usable, and the abandoned work finishes.
  const std::optional<int> next =
      caller.await<std::optional<int>>([&]() -> awaitable<std::optional<int>> {
        co_return co_await pool.run(Context(), [] { return 8; });
      });
  EXPECT_EQ(next, 8);
  EXPECT_TRUE(finished);
}

TEST(Pool, AlreadyCancelledRunsNothing) {
  IoThread caller;
  Pool pool(1);
  Context ctx;
  ctx.cancel();
  bool ran = false;
  const std::optional<int> r =
      caller.await<std::optional<int>>([&]() -> awaitable<std::optional<int>> {
        co_return co_await pool.run(ctx, [&ran] {
          ran = true;
          return 1;
        });
      });
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(ran);
}

TEST(Pool, DestroyedWithWorkQueuedResumesItsWaiters) {
  IoThread caller;
  Gate gate;
  std::promise<std::optional<int>> queued;
  std::atomic<bool> ran{false};
  std::thread opener;
  {
    Pool pool(1);
    std::latch started(1);
    boost::asio::co_spawn(
        caller.io(),
        [&]() -> awaitable<void> {
          co_await pool.run(Context(), [&] {
            started.count_down();
            gate.pass();
            return 0;
          });
        },
        boost::asio::detached);
    started.wait();
    boost::asio::co_spawn(
        caller.io(),
        [&]() -> awaitable<void> {
          queued.set_value(co_await pool.run(Context(), [&ran] {
            ran = true;
            return 1;
          }));
        },
        boost::asio::detached);
    while (pool.queued() == 0) std::this_thread::sleep_for(1ms);
    // Opened only once the pool is being destroyed with a job queued.
    opener = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      gate.open();
    });
  }  // waits for the running job, drops the queued one
  opener.join();
  EXPECT_FALSE(queued.get_future().get().has_value());
  EXPECT_FALSE(ran);
}

TEST(Pool, PostedWorkRunsInOrderOnAPoolThread) {
  Gate gate;
  std::vector<int> order;  // written on the one pool thread only
  std::thread::id where;
  std::latch started(1), done(1);
  Pool pool(1);
  pool.post([&] {
    where = std::this_thread::get_id();
    started.count_down();
    gate.pass();
    order.push_back(1);
  });
  pool.post([&] {
    order.push_back(2);
    done.count_down();
  });
  started.wait();
  EXPECT_EQ(pool.queued(), 1u);
  gate.open();
  done.wait();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace qx::work
