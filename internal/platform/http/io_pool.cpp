#include "internal/platform/http/io_pool.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qx::http {

struct IoPool::Guard {
  explicit Guard(boost::asio::io_context& io) : work(io.get_executor()) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  io_ = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
  guard_ = std::make_unique<Guard>(*io_);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

IoPool::~IoPool() {
  guard_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
}

}  // namespace qx::http
