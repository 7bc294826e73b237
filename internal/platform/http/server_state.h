// The shared state of one Server: its listener, its connections and where
// they run. Connections and the accept loop hold it by shared_ptr, so it
// outlives the Server object while they end.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/platform/http/memory_budget.h"
#include "internal/platform/http/poller.h"
#include "internal/platform/http/server.h"

namespace qx::http {

class Conn;

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(std::vector<boost::asio::io_context*> contexts, bool strands, ServerOptions o, Handler h);

  // Where the next connection runs, taken in turn: a strand of a shared
  // context, or a context of a per-thread pool as it is, with that context's
  // poller.
  struct Placement {
    boost::asio::any_io_executor executor;
    Poller* poller;
  };
  Placement nextPlacement();
  // One poller per context; made once the state is owned by a shared_ptr.
  Error makePollers();

  // Registers a new connection; false once the server is closed.
  bool add(Conn* c);
  void remove(Conn* c);
  // Called with mu held: stops the accept loop.
  void stopAcceptingLocked();
  void stopPollers();
  // Calls fn with every connection still alive; mu held.
  void forEachConnLocked(const std::function<void(std::shared_ptr<Conn>)>& fn);

  const std::vector<boost::asio::io_context*> contexts;
  const bool strands;
  std::size_t next = 0;  // used on acceptStrand only
  boost::asio::io_context& io;
  const ServerOptions opts;
  const Handler handler;
  // Pays for header buffers beyond each connection's first.
  const std::shared_ptr<MemoryBudget> headerBudget;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand;
  boost::asio::ip::tcp::acceptor acceptor;  // touched only on acceptStrand once serving

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // shutdown() or close() was called
  bool listening = false;
  bool serving = false;
  bool acceptDone = false;
  Error acceptResult;
  std::string bound;
  std::unordered_set<Conn*> conns;
  std::vector<std::shared_ptr<Poller>> pollers;
  // Read by connections without the lock: once set, no connection is kept
  // alive for another request.
  std::atomic<bool> shuttingDown{false};
};

}  // namespace qx::http
