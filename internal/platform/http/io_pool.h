// IoPool: the threads that run a process's I/O.
//
// Two layouts:
//   Shared     one io_context run by every thread; whoever uses it keeps its
//              own order with strands. Simple, and right for mixed work.
//   PerThread  one io_context per thread. A server spreads its connections
//              over them, and each connection then lives on one thread:
//              no strand, and no thread wakes another for its work, which is
//              what makes a busy server fast.
#pragma once

#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qx::http {

class IoPool {
 public:
  enum class Layout { Shared, PerThread };

  // threads == 0 picks usableProcessors(), at most 8.
  explicit IoPool(unsigned threads = 0, Layout layout = Layout::Shared);
  // Stops the contexts and joins their threads; work still queued is dropped.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The first (for Shared the only) context.
  boost::asio::io_context& context() { return *contexts_.front(); }
  std::size_t contexts() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  Layout layout() const { return layout_; }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // The processors the calling thread may run on (its CPU affinity), at
  // least 1.
  [[nodiscard]] static unsigned usableProcessors();

 private:
  struct Guard;
  Layout layout_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace qx::http
