// Pool: a few threads that run CPU-heavy work (decoding and writing large
// bodies) for coroutines, so that the I/O threads keep serving every other
// connection meanwhile.
//
//   std::optional<Result> r = co_await pool.run(ctx, [body = std::move(body)] { return parse(body);
//   });
//
// The caller is resumed on its own executor, which counts the job as
// outstanding work until then (an io_context run until the caller is done
// does not return early, and may be destroyed once it has). run() yields nothing when ctx
// is cancelled: at once if it already was; otherwise the caller stops waiting
// and is resumed without a result. Work cancelled before it started never
// runs and what it holds is freed; work already running finishes on its
// thread and its result is dropped there. So fn must own everything it
// touches (capture by value) and must not throw.
//
// The threads are fixed at construction; jobs wait in order of submission.
// How many jobs can be queued is up to the callers (the device API's 16
// request slots bound it there).
#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/core/context.h"

namespace qx::work {

class Pool {
 public:
  // threads: at least 1.
  explicit Pool(unsigned threads);
  // Stops taking work. Waiters whose work has not started are resumed
  // without a result; running work finishes first. Destroy the pool while
  // the executors of its waiters still exist.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(Context ctx, F fn);

  // Runs fn on a pool thread after the jobs queued before it, with nobody
  // waiting: housekeeping whose result nobody needs. Dropped unrun when the
  // pool stops first. fn must own what it uses and must not throw.
  void post(std::function<void()> fn);

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  // Jobs waiting for a thread.
  std::size_t queued();

 private:
  // One job, shared by the queue, its waiter and the waiter's cancellation.
  struct Task {
    enum class State { Queued, Running, Done, Abandoned };
    virtual ~Task() = default;
    // Runs the work and frees what it held (on a pool thread).
    virtual void work() = 0;
    // Posts the waiter's continuation to its executor; called exactly once,
    // by whoever moved the task to Done or Abandoned, without the lock.
    virtual void resume() = 0;
    // Changed under mu_; read without it by the resumed waiter, which may
    // outlive the pool (a pool being destroyed resumes its waiters).
    std::atomic<State> state{State::Queued};
    // The waiter's cancellation, for as long as the task lives; it holds the
    // task weakly.
    Context::Subscription stop;
  };
  template <class R>
  struct Outcome : Task {
    std::optional<R> result;  // written by work(); read by the waiter only once Done
  };
  template <class F, class R, class Handler>
  struct Job final : Outcome<R> {
    Job(F f, Handler h)
        : fn(std::move(f)),
          handler(std::move(h)),
          pending(boost::asio::make_work_guard(*handler)) {}
    void work() override {
      this->result.emplace(std::invoke(*fn));
      fn.reset();
    }
    void resume() override {
      Handler h = std::move(*handler);
      handler.reset();
      boost::asio::post(std::move(h));
      // The waiter's executor counts this job as work until the post has
      // returned: a caller that runs its io_context until its coroutine is
      // done may destroy it then, and this thread must be out of it by that.
      pending.reset();
    }
    std::optional<F> fn;
    std::optional<Handler> handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> pending;
  };

  struct Detached final : Task {
    explicit Detached(std::function<void()> f) : fn(std::move(f)) {}
    void work() override {
      fn();
      fn = nullptr;
    }
    void resume() override {}
    std::function<void()> fn;
  };

  // Queues t, unless it was abandoned already; resumes its waiter at once
  // when the pool is stopping.
  void submit(const std::shared_ptr<Task>& t);
  // The waiter stops waiting: drops t if it has not started, and resumes the
  // waiter unless t has finished already.
  void abandon(const std::shared_ptr<Task>& t);
  // True when t finished with a result the waiter may take. Reads t alone.
  static bool done(const Task& t) {
    return t.state.load(std::memory_order_acquire) == Task::State::Done;
  }
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> Pool::run(Context ctx, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "work returns its result");
  if (ctx.cancelled()) co_return std::nullopt;
  std::shared_ptr<Outcome<R>> job;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto j = std::make_shared<Job<F, R, decltype(handler)>>(std::move(fn), std::move(handler));
        job = j;
        // Once the waiter may have been resumed (on a multi-threaded
        // executor, at any moment after the subscription), only j is used
        // here, never the coroutine's frame.
        std::weak_ptr<Task> weak = j;
        j->stop = ctx.subscribe([this, weak] {
          if (auto t = weak.lock()) abandon(t);
        });
        submit(j);
      },
      boost::asio::use_awaitable);
  if (!done(*job)) co_return std::nullopt;
  co_return std::move(job->result);
}

}  // namespace qx::work
