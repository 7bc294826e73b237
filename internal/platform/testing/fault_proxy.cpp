/*
 * Forwards TCP connections between a loopback listener and a target, and delays, holds or resets
 * them as the current mode says. One thread runs a poll loop that owns every connection; each has
 * two queues, filled from one socket and emptied into the other. Other threads only change the
 * mode under a mutex, read atomic counters or write a byte to a pipe that ends the poll early. The
 * loop reads the mode before and after each poll. Starting sets everything up before the thread
 * exists, and stopping joins it before closing the shared descriptors.
 */
#include "internal/platform/testing/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace qx::test {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Closes fd with an RST instead of a FIN: the peer sees "connection reset".
void resetClose(int fd) {
  if (fd < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send the RST.
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  // The old flags are kept and one is added; a failure of either call gives false.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Cuts the port to 16 bits without a check; start tests the target's range before the port gets
  // here.
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// One direction of a connection: what was read from one side and not yet
// written to the other, each chunk with the instant it may go.
struct FaultProxy::Conn {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::size_t written = 0;
  };
  struct Direction {
    std::deque<Chunk> queue;
    // Equals the sum of the unwritten bytes of all chunks. It is raised on each read and lowered
    // on each write, and it decides when reading stops.
    std::size_t held = 0;  // bytes in queue not yet written
    bool eof = false;      // the reading side has finished
    bool shut = false;     // the writing side has been told so
  };
  int fd[2] = {-1, -1};  // 0: the client's, 1: the target's
  Direction dir[2];      // dir[i] carries fd[i] to fd[1 - i]
  bool broken = false;   // an error on either side: both are reset

  // A connection that ends normally stays until both directions have been shut, so one side may
  // finish sending and still receive.
  bool done() const { return broken || (dir[0].shut && dir[1].shut); }
};

Error FaultProxy::start(Options options) {
  // The descriptor doubles as the running flag: failed starts and stop set it back to -1, so start
  // can be called again.
  if (listenFd_ >= 0) return Error("the fault proxy runs already");
  if (options.targetPort <= 0 || options.targetPort > 65535)
    return Error("the fault proxy needs a target port");
  if (options.maxConnections == 0 || options.maxBuffered == 0)
    return Error("the fault proxy's bounds must be above zero");
  options_ = options;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one into the same
  // structure.
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const Error err(std::string("listen on 127.0.0.1: ") + std::strerror(errno));
    ::close(listenFd_);
    listenFd_ = -1;
    return err;
  }
  port_ = ntohs(a.sin_port);
  // Both ends are non-blocking: the loop can read until the pipe is empty, and a caller of wake
  // never hangs on a full one.
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  stopping_ = false;
  // Started last: options_, the listener and the pipe are set by now, and the loop reads them
  // without a lock.
  thread_ = std::thread([this] { run(); });
  return Error();
}

void FaultProxy::stop() {
  if (!thread_.joinable()) return;
  // Set before the wake-up, so the loop finds it when poll returns. Without the byte the thread
  // could sleep on for up to a second.
  stopping_ = true;
  wake();
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;
}

void FaultProxy::pass() { set(Mode::Pass, {}, {}); }
void FaultProxy::latency(std::chrono::milliseconds perChunk, std::chrono::milliseconds duration) {
  set(Mode::Latency, perChunk, duration);
}
void FaultProxy::reset(std::chrono::milliseconds duration) { set(Mode::Reset, {}, duration); }
void FaultProxy::blackhole(std::chrono::milliseconds duration) {
  set(Mode::Blackhole, {}, duration);
}

void FaultProxy::set(Mode mode, std::chrono::milliseconds delay,
                     std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mu_);
    state_.mode = mode;
    state_.delay = delay;
    // A new fault replaces the old one along with its end; times do not add up. For pass the
    // duration is zero and the end is ignored.
    state_.until = Clock::now() + duration;
    ++state_.generation;
  }
  wake();
}

FaultProxy::State FaultProxy::current() const {
  std::lock_guard lock(mu_);
  State s = state_;
  // Only the copy is changed. A blackhole of 200 ms reads as pass from 200 ms on, with no timer
  // and no write to the shared state.
  if (s.mode != Mode::Pass && Clock::now() >= s.until) s.mode = Mode::Pass;
  return s;
}

FaultProxy::Mode FaultProxy::mode() const { return current().mode; }

void FaultProxy::wake() const {
  if (wakeFds_[1] < 0) return;
  const char b = 1;
  // A full pipe already holds a wake-up: the loss of this byte is harmless.
  (void)!::write(wakeFds_[1], &b, 1);
}

void FaultProxy::run() {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  // Broken connections get an RST on both sides, others an ordinary close. This is also the one
  // place where the count of open connections goes down.
  auto closeConn = [this](Conn& c) {
    for (int& fd : c.fd) {
      if (c.broken) {
        resetClose(fd);
      } else {
        ::close(fd);
      }
      fd = -1;
    }
    --open_;
  };
  auto sweep = [&] {
    std::erase_if(conns, [&](const std::unique_ptr<Conn>& c) {
      if (!c->done()) return false;
      closeConn(*c);
      return true;
    });
  };

  while (!stopping_) {
    const State s = current();
    const auto now = Clock::now();
    if (s.mode == Mode::Reset) {
      // Marked here and closed by the sweep just below, before the sockets are put up for polling.
      for (auto& c : conns) c->broken = true;
    }
    sweep();

    // What each side waits for; a chunk not yet due sets the poll's timeout.
    auto wait = std::chrono::milliseconds(1000);
    // Wakes when the fault ends, so bytes held by a blackhole move on promptly. Rounding up avoids
    // waking a fraction of a millisecond early and polling again in vain.
    if (s.mode != Mode::Pass)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(s.until - now));
    fds.clear();
    // The order is relied on below: the pipe is at 0, the listener at 1, and connection i has its
    // two sockets at 2 + 2i and 3 + 2i. So conns must not change until the bytes have been moved.
    fds.push_back({wakeFds_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : conns) {
      for (int side = 0; side < 2; ++side) {
        short events = 0;
        // Seen from this socket: in is the queue its bytes go to, out the queue waiting to be
        // written to it.
        const Conn::Direction& in = c->dir[side];
        const Conn::Direction& out = c->dir[1 - side];
        // A full queue stops the reading; the kernel's buffers then fill and TCP slows the sender
        // down, as a stalled network would.
        if (!in.eof && in.held < options_.maxBuffered) events |= POLLIN;
        if (s.mode != Mode::Blackhole && !out.queue.empty()) {
          // Writability is asked for only when a chunk is due. An idle socket is nearly always
          // writable, so asking earlier would make poll return at once again and again.
          if (out.queue.front().due <= now) {
            events |= POLLOUT;
          } else {
            wait = std::min(
                wait, std::chrono::ceil<std::chrono::milliseconds>(out.queue.front().due - now));
          }
        }
        fds.push_back({c->fd[side], events, 0});
      }
    }
    // The fault's end may have passed since the mode was read, and a negative timeout would make
    // poll wait without limit.
    wait = std::max(wait, std::chrono::milliseconds(0));
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      char buf[64];
      while (::read(wakeFds_[0], buf, sizeof buf) > 0) {
      }
    }
    // Read again because the mode may have changed during the poll: a blackhole that has just
    // begun must hold bytes that were about to go.
    const State after = current();
    const auto at = Clock::now();

    // Moves bytes for every connection that poll reported.
    for (std::size_t i = 0; i < conns.size() && n > 0; ++i) {
      Conn& c = *conns[i];
      for (int side = 0; side < 2 && !c.broken; ++side) {
        const short rev = fds[2 + 2 * i + side].revents;
        Conn::Direction& in = c.dir[side];
        // Hang-up and error count as readable too, because it is recv that tells an orderly end
        // (0) from a failure.
        if ((rev & (POLLIN | POLLHUP | POLLERR)) != 0 && !in.eof &&
            in.held < options_.maxBuffered) {
          // Never reads more than there is room for: with a bound of 256 KiB and 200 KiB held, the
          // buffer is 56 KiB instead of 64.
          std::string buf(std::min(kReadChunk, options_.maxBuffered - in.held), '\0');
          const ssize_t got = ::recv(c.fd[side], buf.data(), buf.size(), 0);
          if (got > 0) {
            buf.resize(static_cast<std::size_t>(got));
            in.held += buf.size();
            // The instant is fixed when the chunk is read. With a delay of 100 ms a chunk read at
            // 5.0 s goes at 5.1 s, even if the mode returns to pass in between.
            const auto due = after.mode == Mode::Latency ? at + after.delay : at;
            in.queue.push_back({due, std::move(buf), 0});
          } else if (got == 0) {
            in.eof = true;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            c.broken = true;
          }
        }
        Conn::Direction& out = c.dir[1 - side];
        if ((rev & POLLOUT) != 0 && after.mode != Mode::Blackhole) {
          // Only the front is looked at, which keeps the bytes in order: a chunk read after a
          // latency fault waits behind the delayed ones, though it is due earlier.
          while (!out.queue.empty() && out.queue.front().due <= at) {
            Conn::Chunk& ch = out.queue.front();
            // MSG_NOSIGNAL turns a write to a closed peer into an error code; the default SIGPIPE
            // would end the test program.
            const ssize_t put = ::send(c.fd[side], ch.bytes.data() + ch.written,
                                       ch.bytes.size() - ch.written, MSG_NOSIGNAL);
            if (put < 0) {
              if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.broken = true;
              break;
            }
            ch.written += static_cast<std::size_t>(put);
            out.held -= static_cast<std::size_t>(put);
            // The socket took only a part: of 1000 bytes with 600 written, the chunk stays in
            // front and the next send starts at byte 600.
            if (ch.written < ch.bytes.size()) break;
            out.queue.pop_front();
          }
        }
      }
    }
    // A side that has finished and whose bytes are all written on is
    // finished for the other side too.
    for (auto& c : conns) {
      for (int side = 0; side < 2; ++side) {
        Conn::Direction& d = c->dir[side];
        // Waiting for an empty queue keeps the last bytes from being cut off. The shut flag makes
        // this happen once per direction.
        if (d.eof && d.queue.empty() && !d.shut) {
          (void)::shutdown(c->fd[1 - side], SHUT_WR);
          d.shut = true;
        }
      }
    }
    // Finished connections go before new ones are accepted, so they no longer count against the
    // bound.
    sweep();

    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listener is non-blocking, so this ends the loop once no connection is waiting.
        if (client < 0) break;
        // Counted before the checks, so connections that are reset at once are included.
        ++accepted_;
        if (after.mode == Mode::Reset || conns.size() >= options_.maxConnections) {
          resetClose(client);
          continue;
        }
        // On loopback a connect completes (or is refused) at once, also
        // when the target is frozen: its kernel still answers.
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopbackAddress(options_.targetPort);
        // The target's socket connects while still blocking, which gives a plain success or
        // failure here; it becomes non-blocking only afterwards, for the poll loop.
        if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            !setNonBlocking(target)) {
          if (target >= 0) ::close(target);
          // The client was already accepted by the proxy, so an RST is how it learns that the
          // target could not be reached.
          resetClose(client);
          continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd[0] = client;
        c->fd[1] = target;
        conns.push_back(std::move(c));
        ++open_;
      }
    }
  }
  // Stopping resets what is still open and drops queued bytes. This runs on the proxy's thread, so
  // it is finished when the join in stop returns.
  for (auto& c : conns) {
    c->broken = true;
    closeConn(*c);
  }
}

}  // namespace qx::test
