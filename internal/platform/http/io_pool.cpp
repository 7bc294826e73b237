#include "internal/platform/http/io_pool.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qx::http {
namespace {

void runUntilStopped(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler that throws ends its own work only; the thread goes on.
    }
  }
}

}  // namespace

unsigned IoPool::usableProcessors() {
  // A process confined to some processors (taskset, a cpuset) would
  // otherwise run more I/O threads than it has processors, and pay for
  // switching between them on every wait.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

struct IoPool::Guard {
  explicit Guard(boost::asio::io_context& io) : work(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

IoPool::IoPool(unsigned threads, Layout layout) : layout_(layout) {
  if (threads == 0) threads = std::clamp(usableProcessors(), 1u, 8u);
  const unsigned count = layout == Layout::Shared ? 1 : threads;
  const int hint = layout == Layout::Shared ? static_cast<int>(threads) : 1;
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(hint));
    guards_.push_back(std::make_unique<Guard>(*contexts_.back()));
  }
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([io = contexts_[i % count].get()] { runUntilStopped(*io); });
}

IoPool::~IoPool() {
  guards_.clear();
  for (auto& io : contexts_) io->stop();
  for (auto& t : threads_) t.join();
}

}  // namespace qx::http
