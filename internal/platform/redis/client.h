// A Redis client for coroutines, on the threads that call it.
//
// hiredis formats the commands and reads the replies; Asio does the I/O. The
// client keeps one connection per io_context it is called from (a server that
// runs one per I/O thread holds a few connections, and a call never leaves
// its thread). Calls made while others are in flight are written
// together and their replies read in order: the connection is pipelined.
//
// Every call has a deadline (callTimeout). A call that passes it, or a
// connection that breaks, ends every call in flight on that connection with
// "redis unavailable" and closes it; its replies could no longer be matched
// to their calls. The next call reconnects, but not before a back-off that
// doubles from minBackoff to maxBackoff while connecting keeps failing, so
// an unreachable server costs a caller no wait at all in between. A new
// connection logs in (AUTH) and selects its database before anything else.
//
// A connection keeps its own order on a strand, unless the caller says that
// every io_context it calls from is run by a single thread (a server's
// per-thread I/O layout): then a call made on that thread runs there at once, with no hop
// through a queue on its way out.
//
// The client must be destroyed before the io_contexts it has been called
// from; it never blocks and is safe to call from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/redis/endpoint.h"
#include "internal/platform/redis/reply.h"

namespace qx::redis {

inline constexpr std::string_view kUnavailable = "redis unavailable";

struct ClientOptions {
  Endpoint endpoint;
  std::chrono::milliseconds callTimeout{1000};
  std::chrono::milliseconds minBackoff{50};
  std::chrono::milliseconds maxBackoff{2000};
  // True only when each io_context the client is called from is run by one
  // thread; the connections then need no strand.
  bool oneThreadPerContext = false;
  // Hears the outcome of every call: true when the server answered (an error
  // reply included), false when the call failed. Called on the caller's
  // thread as the call ends; it must be cheap and must not call the client.
  std::function<void(bool answered)> onOutcome;
};

// A Lua script, sent by its SHA-1 digest and by its text only when the
// server does not know it yet.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_, sha1_;
};

class Connection;

class Client {
 public:
  explicit Client(ClientOptions options);
  // NOLINTNEXTLINE(bugprone-exception-escape): only posting can throw (no memory): the process ends
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (args[0] is its name) and gives back its reply. An
  // error reply of the server is a reply, not an Error; the Error is
  // kUnavailable when the server could not be reached or did not answer in
  // time.
  [[nodiscard]] boost::asio::awaitable<Error> command(std::vector<std::string> args, Reply& out);

  // Runs script with keys and args (EVALSHA, then EVAL when the server
  // answers NOSCRIPT).
  [[nodiscard]] boost::asio::awaitable<Error> eval(const Script& script,
                                                   std::vector<std::string> keys,
                                                   std::vector<std::string> args, Reply& out);

 private:
  // Sends one command in the protocol's form on the caller's connection.
  [[nodiscard]] boost::asio::awaitable<Error> send(std::string formatted, Reply& out);
  // The connection of the io_context that runs executor, made on first use.
  std::shared_ptr<Connection> connectionFor(boost::asio::any_io_executor executor);

  std::shared_ptr<const ClientOptions> options_;
  std::mutex mu_;  // guards connections_
  std::vector<std::pair<boost::asio::execution_context*, std::shared_ptr<Connection>>> connections_;
};

}  // namespace qx::redis
