#include "internal/platform/http/io_pool.h"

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

struct IoPool::Guard {
  explicit Guard(boost::asio::io_context& io) : work(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

IoPool::IoPool(unsigned threads, Layout layout) : layout_(layout) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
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
