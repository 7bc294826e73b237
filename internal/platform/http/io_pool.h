// IoPool: one io_context run by a small, fixed set of threads. Servers and
// clients of one process share it; each connection serialises its own work
// on a strand, so the threads only add parallelism.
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
  // threads == 0 picks the number of processors (at least 1, at most 8).
  explicit IoPool(unsigned threads = 0);
  // Stops the io_context and joins its threads; work still queued is dropped.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return *io_; }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace qx::http
