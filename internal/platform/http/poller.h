// Poller: readiness of many sockets through one edge-triggered epoll set,
// delivered inside an io_context's own event loop.
//
// Why not the io_context's socket operations: on every keep-alive request
// they try a receive before waiting, and after an answer that receive only
// finds the socket empty; on a virtual machine that wasted system call is a
// fifth of the cost of a small request. With readiness delivered here, a
// connection knows when its socket is drained (a short read) and waits
// without asking the kernel again; the whole set costs three system calls
// per batch of events instead.
//
// Registration is once per socket (in, out and peer hang-up, edge
// triggered); the owner keeps its own readiness flags, sets them from the
// events and clears them when a read or write comes back short.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "internal/platform/core/error.h"

namespace qx::http {

class Poller : public std::enable_shared_from_this<Poller> {
 public:
  // Called on the poller's executor for every event of a registered socket.
  using Dispatch = std::function<void(void* tag, std::uint32_t events)>;

  // ex serialises the poller's own work (a strand when the context has
  // several threads).
  static std::shared_ptr<Poller> make(const boost::asio::any_io_executor& ex, Dispatch dispatch);
  ~Poller();

  // Adds fd with the tag its events are dispatched with. Closing fd removes
  // it; no event for it is dispatched after that.
  Error add(int fd, void* tag);
  // Starts (or stops) waiting for events; both may be called from any thread.
  void start();
  void stop();

 private:
  Poller(const boost::asio::any_io_executor& ex, Dispatch dispatch, int epollFd);
  void arm();
  void drain();

  boost::asio::posix::stream_descriptor set_;
  Dispatch dispatch_;
  bool stopped_ = false, armed_ = false;  // on the executor
};

}  // namespace qx::http
