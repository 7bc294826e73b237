/*
 * Moves bytes between the socket and the connection's coroutines without blocking the thread.
 * Events set the readiness flags and wake the waits, while readSome and writeRest try the system
 * call as long as the flag is set and suspend once the socket has no data or no room. Wakes are
 * posted, so the state can change before a coroutine resumes, and closed_ and the deadline are
 * checked again after a wait. The timer ends a pending read or write the same way, with timed_out.
 */
#include "internal/platform/http/conn_io.h"

#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qx::http {

namespace asio = boost::asio;

ConnIo::ConnIo(asio::any_io_executor ex, Poller* poller, std::shared_ptr<MemoryBudget> budget)
    : ex_(std::move(ex)), poller_(poller), budget_(std::move(budget)), timer_(ex_) {}

ConnIo::~ConnIo() {
  closeSocket();
  if (budget_ && charged_ > 0) budget_->give(charged_);
}

void ConnIo::onEvents(std::uint32_t events) {
  if (closed_) return;
  // A hangup or error counts as readable and as writable, so that the next recv or send runs and
  // reports it.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    readReady_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readEnded_ = true;
    if (readWaiter_) {
      wake(readWaiter_, {});
    } else {
      onReadable();
    }
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    writeReady_ = true;
    wake(writeWaiter_, {});
  }
}

bool ConnIo::grow(std::size_t ncap, bool charged) {
  // Only the part above the initial buffer is charged, less what is already paid: growing 8 KiB to
  // 16 takes 8 KiB, then 16 to 32 takes 16 more. Earlier uncharged growth is paid for here too.
  if (charged && budget_ && ncap > kInitialBuffer + charged_) {
    const std::size_t need = ncap - kInitialBuffer - charged_;
    if (!budget_->take(need)) return false;
    // Recorded before the realloc: if that fails, the charge is still given back later, and a
    // retry at the same size takes nothing more.
    charged_ += need;
  }
  char* grown = static_cast<char*>(std::realloc(buf_.get(), ncap));
  if (grown == nullptr) return false;  // the old buffer stays as it was
  static_cast<void>(buf_.release());   // realloc took the block over
  buf_.reset(grown);
  cap_ = ncap;
  return true;
}

void ConnIo::shrinkBuffer() {
  // At most 4 KiB may be left over, so the small buffer still has room for the next read without
  // moving or growing.
  if (cap_ <= kInitialBuffer || end_ - beg_ > kInitialBuffer / 2) return;
  char* small = static_cast<char*>(std::malloc(kInitialBuffer));
  if (small == nullptr) return;  // keep the large one a while longer
  std::memcpy(small, buf_.get() + beg_, end_ - beg_);
  end_ -= beg_;
  beg_ = 0;
  buf_.reset(small);
  cap_ = kInitialBuffer;
  if (budget_ && charged_ > 0) budget_->give(charged_);
  charged_ = 0;
}

asio::awaitable<ConnIo::ErrorCode> ConnIo::readSome(bool fair) {
  // The yield comes before the check, since the connection may be closed or its deadline pass
  // meanwhile.
  if (fair && overShare()) co_await yieldOp();
  ErrorCode ec = readRefused();
  while (!ec && (ec = receive()) == asio::error::would_block)
    ec = waited(co_await waitOp(readWaiter_));
  co_return ec;
}

bool ConnIo::inputWaiting() {
  if (end_ > beg_) return true;
  if (fd_ < 0) return false;
  char c;
  ssize_t n;
  do {
    n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) readReady_ = true;
  return n > 0;
}

ssize_t ConnIo::writeNow(std::string_view head, std::string_view body) {
  if (fd_ < 0) return -1;
  if (!writeReady_) return 0;
  const std::size_t total = head.size() + body.size();
  ssize_t n;
  do {
    if (body.empty()) {
      n = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    if (static_cast<std::size_t>(n) < total) writeReady_ = false;
    return n;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    writeReady_ = false;
    return 0;
  }
  return -1;
}

asio::awaitable<bool> ConnIo::writeRest(std::string_view head, std::string_view body,
                                        std::size_t done) {
  for (;;) {
    // With a head of 100 bytes, a body of 50 and done at 120, the head is dropped and 30 bytes of
    // body remain.
    if (done < head.size()) {
      head.remove_prefix(done);
    } else {
      body.remove_prefix(done - head.size());
      head = {};
    }
    if (head.empty() && body.empty()) co_return true;
    if (closed_) co_return false;
    // Checked even when the socket has room, so a peer that keeps taking a little at a time cannot
    // outlast the deadline.
    ErrorCode ec = expired() ? ErrorCode(asio::error::timed_out) : ErrorCode();
    if (!ec && !writeReady_) ec = waited(co_await waitOp(writeWaiter_));
    if (ec == asio::error::timed_out && fd_ >= 0) {
      const linger reset{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (ec) co_return false;
    const ssize_t n = head.empty() ? writeNow(body, {}) : writeNow(head, body);
    if (n < 0) co_return false;
    done = static_cast<std::size_t>(n);
  }
}

asio::awaitable<bool> ConnIo::writeAll(std::string_view head, std::string_view body,
                                       std::chrono::nanoseconds limit) {
  const ssize_t n = writeNow(head, body);
  if (n < 0) co_return false;
  if (static_cast<std::size_t>(n) == head.size() + body.size()) co_return true;
  // Replaces any deadline already set, and none is left afterwards; when the first send takes
  // everything, the earlier one stays.
  setDeadline(after(Clock::now(), limit));
  const bool ok = co_await writeRest(head, body, static_cast<std::size_t>(n));
  clearDeadline();
  co_return ok;
}

void ConnIo::closeNow() {
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  closeSocket();
  wake(readWaiter_, asio::error::operation_aborted);
  wake(writeWaiter_, asio::error::operation_aborted);
  timer_.cancel();
}

void ConnIo::endIo() {
  closed_ = true;
  closeSocket();
  timer_.cancel();
}

void ConnIo::closeSocket() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Lets a later call, such as the destructor's, do nothing instead of closing a reused descriptor
  // number.
  fd_ = -1;
}

void ConnIo::arm(Clock::time_point d) {
  timerArmed_ = true;
  timerAt_ = d;
  // Re-arming cancels the earlier wait, but its handler still runs; the old number makes onTimer
  // ignore it.
  const auto gen = ++timerGen_;
  timer_.expires_at(d);
  timer_.async_wait([self = shared_from_this(), gen](ErrorCode) { self->onTimer(gen); });
}

void ConnIo::onTimer(std::uint64_t gen) {
  if (gen != timerGen_) return;
  timerArmed_ = false;
  if (closed_ || deadline_ == kNever) return;
  // The deadline moved later: armed for second 5 and moved to 9, the timer fires at 5 and is armed
  // again for 9.
  if (Clock::now() < deadline_) {
    arm(deadline_);
    return;
  }
  timedOut_ = true;
  wake(readWaiter_, asio::error::timed_out);
  wake(writeWaiter_, asio::error::timed_out);
}

}  // namespace qx::http
