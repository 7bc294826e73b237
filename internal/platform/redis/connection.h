// One pipelined connection of the Redis client, living on one executor: a
// strand, or an io_context that one thread runs. Every member function
// except the constructor, the destructor, executor() and runsOnThisThread()
// runs on that executor. See client.h for what the client promises.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/redis/client.h"
#include "internal/platform/redis/reply.h"

struct redisReader;

namespace boost::asio {
class io_context;
}

namespace qx::redis {

// hiredis's protocol form of argc arguments; empty when it cannot be made.
std::string formatArgv(int argc, const char** argv, const std::size_t* lens);

// The protocol form of one command, args[0] its name: any range of
// strings or string views. Empty when it cannot be formatted.
template <class Args>
std::string formatCommand(const Args& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(std::size(args));
  lens.reserve(std::size(args));
  for (const auto& a : args) {
    argv.push_back(std::data(a));
    lens.push_back(std::size(a));
  }
  return formatArgv(static_cast<int>(argv.size()), argv.data(), lens.data());
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Result {
    Error err;
    Reply reply;
  };

  Connection(boost::asio::any_io_executor executor, std::shared_ptr<const ClientOptions> options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }
  // True on the one thread of a connection without a strand: a call may
  // then run in its caller's coroutine.
  bool runsOnThisThread() const;

  // Sends one command already in the protocol's form and waits for its
  // reply, connecting first when needed.
  boost::asio::awaitable<Result> call(std::string formatted);
  // Ends every call in flight; the connection never connects again.
  void shutdown();

 private:
  enum class State { Down, Connecting, Up };
  // One call waiting for its reply; the handshake's own commands have no
  // caller.
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    Reply reply;
    Error err;
    bool done = false;
    bool handshake = false;
    // Its caller, while it waits. Emplaced and moved out, never assigned:
    // this Boost's move assignment of the handler recurses.
    std::optional<boost::asio::any_completion_handler<void()>> resume;
  };

  boost::asio::awaitable<void> connect(uint64_t generation);
  boost::asio::awaitable<void> readReplies(uint64_t generation);
  boost::asio::awaitable<void> writeCommands(uint64_t generation);
  // Hands the queued commands to the socket once the handlers queued now
  // have run: as far as it takes them at once, the rest by an asynchronous
  // write.
  void startWriting();
  void flush(uint64_t generation);
  // Keeps one timer on the oldest call's deadline: replies come in order,
  // so no later call can be overdue before it.
  void watchDeadlines();
  // Ends a call with what it has and lets its caller go on.
  void finish(Pending& p);
  // Puts AUTH and SELECT before everything already queued.
  void queueHandshake();
  // Closes the connection, ends every call in flight with kUnavailable and
  // holds off the next attempt for the current back-off.
  void fail();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ClientOptions> options_;
  boost::asio::io_context* context_;  // run by one thread; null on a strand
  boost::asio::generic::stream_protocol::socket socket_;
  boost::asio::steady_timer deadlines_;
  bool watching_ = false;
  redisReader* reader_;
  State state_ = State::Down;
  bool closed_ = false;
  bool writing_ = false;
  // Bumped whenever the connection is closed: a read, write or connect that
  // belongs to an earlier generation stops without touching anything.
  uint64_t generation_ = 0;
  std::string outbox_;                            // formatted commands not yet handed to the socket
  std::deque<std::shared_ptr<Pending>> pending_;  // in the order of their replies
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_;
};

}  // namespace qx::redis
