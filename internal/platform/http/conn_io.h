// ConnIo: the I/O half of one server connection. It owns the descriptor, the
// input buffer, the readiness the poller reports, one timer for the current
// deadline, and the two waits (read and write) a connection can be in.
//
// A read is a receive when the socket may hold data, else a wait for the
// poller to say it does; a write is a send of what the socket takes at once,
// then waits for room. Everything here runs on the connection's executor.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "internal/platform/http/memory_budget.h"
#include "internal/platform/http/waiter.h"

namespace qx::http {

class Poller;

class ConnIo : public std::enable_shared_from_this<ConnIo> {
 public:
  using Clock = std::chrono::steady_clock;
  using ErrorCode = boost::system::error_code;
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // What a connection's input buffer starts with, and goes back to when idle.
  static constexpr std::size_t kInitialBuffer = 8 << 10;
  // What a connection reads before the others on its thread get a turn.
  static constexpr std::size_t kFairShare = 64 << 10;

  // budget, when given, pays for input buffer growth asked for as charged.
  ConnIo(boost::asio::any_io_executor ex, Poller* poller, std::shared_ptr<MemoryBudget> budget);
  virtual ~ConnIo();
  ConnIo(const ConnIo&) = delete;
  ConnIo& operator=(const ConnIo&) = delete;

  const boost::asio::any_io_executor& executor() const { return ex_; }
  // Takes the socket over; it is closed with the connection. Separate from
  // construction so that a connection that cannot be made leaves the
  // descriptor to its caller.
  void adopt(int fd) noexcept { fd_ = fd; }

  // From the poller, on the executor: the socket became readable, writable,
  // or the peer hung up.
  void onEvents(std::uint32_t events);

  // Bytes of input buffer this connection holds.
  std::size_t bufferBytes() const { return cap_; }

 protected:
  // A deadline d after t; never for a zero or negative d.
  static Clock::time_point after(Clock::time_point t, std::chrono::nanoseconds d) {
    if (d <= d.zero()) return kNever;
    return t + std::chrono::duration_cast<Clock::duration>(d);
  }

  // Readable while nobody waits to read (a handler runs, say).
  virtual void onReadable() {}

  // ---- input buffer: bytes [beg_, end_) of buf_ are received, unconsumed ----
  // Makes room to read into; false when the buffer holds maxCap unconsumed
  // bytes already, or when growing it is charged and the budget is spent.
  bool reserveRead(std::size_t maxCap, bool charged = false) {
    if (!buf_) {
      buf_.reset(static_cast<char*>(std::malloc(kInitialBuffer)));
      if (!buf_) return false;
      cap_ = kInitialBuffer;
    }
    if (beg_ == end_) beg_ = end_ = 0;
    if (cap_ - end_ >= kMinRead) return true;
    if (beg_ > 0) {
      std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
      if (cap_ - end_ >= kMinRead) return true;
    }
    if (cap_ < maxCap) return grow(std::min(std::max(cap_ * 2, end_ + kMinRead), maxCap), charged);
    return end_ < cap_;
  }
  // Between requests: a buffer grown for one request goes back to its
  // initial size (and its charge back to the budget) once what is left in it
  // fits.
  void shrinkBuffer();

  // Why no read may be tried now: the connection is closed or its deadline
  // has passed.
  ErrorCode readRefused() const {
    if (closed_) return boost::asio::error::operation_aborted;
    if (expired()) return boost::asio::error::timed_out;
    return {};
  }
  // One receive into the free space; would_block (without a system call
  // when the socket is known to be drained) if there is nothing.
  ErrorCode receive() {
    if (fd_ < 0) return boost::asio::error::operation_aborted;
    if (!readReady_) return boost::asio::error::would_block;
    // At most a fair share at a time, so that no one receive holds the
    // thread for long.
    const std::size_t space = std::min(cap_ - end_, kFairShare);
    if (space == 0) return boost::asio::error::no_buffer_space;  // callers make room first
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.get() + end_, space, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      burst_ += static_cast<std::size_t>(n);
      // A short read drained the socket: the next data brings an event. Not
      // so once the peer's end was signalled: that event has come and gone
      // (often with the last data), and the end is still to be read.
      if (static_cast<std::size_t>(n) < space && !readEnded_) readReady_ = false;
      return {};
    }
    if (n == 0) return boost::asio::error::eof;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readReady_ = false;
      return boost::asio::error::would_block;
    }
    return ErrorCode(errno, boost::system::system_category());
  }
  // True when the connection has read its fair share since it last waited:
  // it should then let the others on its thread go first (yieldOp), so
  // that a client pouring in megabytes does not hold up a small request.
  bool overShare() const { return burst_ >= kFairShare; }
  auto yieldOp() {
    burst_ = 0;
    return boost::asio::post(ex_, boost::asio::deferred);
  }
  // Suspends until wake() is called on w.
  auto waitOp(Waiter& w) {
    burst_ = 0;
    constexpr auto op = boost::asio::as_tuple(boost::asio::deferred);
    return boost::asio::async_initiate<decltype(op), void(ErrorCode)>(
        [&w](auto handler) { w.hold(std::move(handler)); }, op);
  }
  ErrorCode waited(std::tuple<ErrorCode> r) const {
    auto [ec] = r;
    if (!ec && closed_) ec = boost::asio::error::operation_aborted;
    return ec;
  }
  // Completes w (if a wait is pending) with ec, through the executor: never
  // inline, so the poller's batch is never interrupted by a resumed request.
  void wake(Waiter& w, ErrorCode ec) {
    if (!w) return;
    boost::asio::post(
        ex_, [self = shared_from_this(), &w, gen = w.generation(), ec] { w.complete(gen, ec); });
  }
  // Reads once into the free space of the buffer (the caller makes room
  // first), waiting for the socket under the current deadline: every read of
  // the connection goes through here. When fair, a connection over its share
  // lets the others on its thread go first.
  boost::asio::awaitable<ErrorCode> readSome(bool fair = true);
  // True when bytes of a request are already here or waiting in the socket,
  // whatever the readiness flags say (their event may not have come yet).
  bool inputWaiting();

  // ---- output ----
  // Sends what the socket takes at once, without waiting: most answers fit
  // in the send buffer and leave in this one call. Returns the bytes sent (0
  // when the buffer is full), or -1 when the connection failed.
  ssize_t writeNow(std::string_view head, std::string_view body);
  // Writes what writeNow left (from offset done on), waiting for room under
  // the current deadline. A peer too slow to take the answer in time gets a
  // reset when the socket closes, so the kernel does not keep the unsent
  // rest for minutes.
  boost::asio::awaitable<bool> writeRest(std::string_view head, std::string_view body,
                                         std::size_t done);
  // Both, under a write deadline of limit from now.
  boost::asio::awaitable<bool> writeAll(std::string_view head, std::string_view body,
                                        std::chrono::nanoseconds limit);

  // ---- deadlines ----
  // One timer per connection, armed lazily: moving a deadline later costs
  // nothing (the timer re-arms itself when it fires early), only an earlier
  // deadline re-arms it.
  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    timedOut_ = false;
    if (d == kNever || closed_) return;
    if (!timerArmed_ || d < timerAt_) arm(d);
  }
  void clearDeadline() {
    deadline_ = kNever;
    timedOut_ = false;
  }
  bool expired() const { return timedOut_ || (deadline_ != kNever && Clock::now() >= deadline_); }

  // ---- ending ----
  // Closes the socket at once and wakes both waits.
  void closeNow();
  // Marks the connection ended and closes the socket without waking anyone
  // (the coroutine itself is ending).
  void endIo();
  // Closes the socket (which also takes it out of the poller's set).
  void closeSocket();
  // Half-closes for lingering; false when the socket is gone.
  bool shutdownWrite() { return !closed_ && fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

  int fd_ = -1;
  const boost::asio::any_io_executor ex_;
  Poller* const poller_;
  bool closed_ = false;
  // Readiness as last seen: set by the poller's events, cleared by a read or
  // write that comes back short. Unknown at first, so assumed.
  bool readReady_ = true, writeReady_ = true;
  bool readEnded_ = false;  // the peer closed its side, or the socket failed
  Waiter readWaiter_, writeWaiter_;

  // From malloc, so that growing it is a realloc: a large buffer then moves
  // by remapping its pages rather than by copying them into fresh ones.
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> buf_;
  std::size_t cap_ = 0, beg_ = 0, end_ = 0;
  std::size_t burst_ = 0;  // bytes received since the last wait

 private:
  static constexpr std::size_t kMinRead = 2 << 10;

  bool grow(std::size_t ncap, bool charged);
  void arm(Clock::time_point d);
  void onTimer(std::uint64_t gen);

  // Owned here too: the destructor gives the buffer's charge back after the
  // connection's own members (the server state among them) are gone.
  const std::shared_ptr<MemoryBudget> budget_;
  std::size_t charged_ = 0;  // taken from budget_ for this buffer

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = kNever;
  Clock::time_point timerAt_ = kNever;
  bool timerArmed_ = false, timedOut_ = false;
  std::uint64_t timerGen_ = 0;
};

}  // namespace qx::http
