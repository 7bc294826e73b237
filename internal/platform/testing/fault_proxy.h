// A TCP proxy on loopback that brings network faults to tests without
// touching the machine's network: one listener on 127.0.0.1 forwarding every
// connection to one target, with a mode switched while it runs.
//
//   pass       bytes go through as they come
//   latency    each chunk read is written on only after a delay
//   reset      open connections are reset (RST) and new ones are reset as
//              soon as they are accepted
//   blackhole  connections are accepted and nothing goes through either
//              way: the bytes are held (up to the buffer bound, then reading
//              stops) and delivered once the blackhole ends, as a healed
//              partition's retransmissions would
//
// Every mode but pass is given for a bounded time, after which the proxy
// returns to pass by itself: a test that fails half way never leaves a fault
// standing. Memory and connections are bounded (Options); a connection over
// the bound is reset at once. One thread of its own serves everything; the
// object's methods may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/core/error.h"

namespace qx::test {

// 127.0.0.1:port as a socket address.
sockaddr_in loopbackAddress(int port);

class FaultProxy {
 public:
  enum class Mode { Pass, Latency, Reset, Blackhole };

  struct Options {
    int targetPort = 0;  // on 127.0.0.1
    std::size_t maxConnections = 256;
    // Bytes held per direction of a connection before reading it stops.
    std::size_t maxBuffered = 256 * 1024;
  };

  FaultProxy() = default;
  ~FaultProxy() { stop(); }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on a free loopback port and starts forwarding to the target.
  [[nodiscard]] Error start(Options options);
  // The listening port (0 before start).
  int port() const { return port_; }

  // Back to pass now.
  void pass();
  // Each chunk waits perChunk before it is written on, for duration.
  void latency(std::chrono::milliseconds perChunk, std::chrono::milliseconds duration);
  // Resets every open connection and every new one, for duration.
  void reset(std::chrono::milliseconds duration);
  // Holds every byte either way, for duration.
  void blackhole(std::chrono::milliseconds duration);

  // The mode in force now (pass once a fault's time is over).
  Mode mode() const;
  // Connections open now, and accepted since start.
  std::size_t openConnections() const { return open_.load(); }
  uint64_t acceptedConnections() const { return accepted_.load(); }

  // Closes the listener and every connection and ends the thread.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn;
  struct State {
    Mode mode = Mode::Pass;
    Clock::time_point until{};
    std::chrono::milliseconds delay{0};
    uint64_t generation = 0;  // bumped on every change, so the loop sees a new reset
  };

  void set(Mode mode, std::chrono::milliseconds delay, std::chrono::milliseconds duration);
  // The mode now, with its expiry applied.
  State current() const;
  void wake() const;
  void run();

  Options options_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a pipe: a byte wakes the loop
  int port_ = 0;
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<uint64_t> accepted_{0};
  std::thread thread_;
};

}  // namespace qx::test
