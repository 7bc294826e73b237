// RegistryPool: the kept-alive connections of a shared registry client, and
// the TLS sessions that let its new connections skip a full handshake.
//
// Where the connections live: the pool owns one io_context and runs it on a
// thread of its own. Every pooled socket is made on that context and every
// exchange of a shared-client call runs there (one thread, so no strand), so a
// socket is only ever touched by that one thread, whichever of the caller's
// I/O threads the call came from, and the pool never depends on a caller's
// io_context staying alive. The price is one hop to that thread and one back
// per call, far less than the connection set-up that reuse saves.
//
// This header is internal to the registry client (registry_http.cpp); the
// rules of a call (deadline, headers, retry, envelope) live there.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/http/client.h"

namespace qx::devices {

// One connection to the registry: TCP, with TLS on top for https.
struct RegistryConnection {
  explicit RegistryConnection(const boost::asio::any_io_executor& ex) : conn(ex) {}

  std::string origin;  // "http://host:port" or "https://host:port" it was opened to
  http::ClientConnection conn;
  std::size_t uses = 0;  // answers read on it so far
};

class RegistryPool {
 public:
  // Keeps up to idle connections (at least one) for reuse.
  explicit RegistryPool(std::size_t idle);
  // Stops the pool's thread and closes every idle connection. Must not run
  // on the pool's own thread: callers hold the pool while their call runs.
  ~RegistryPool();
  RegistryPool(const RegistryPool&) = delete;
  RegistryPool& operator=(const RegistryPool&) = delete;

  // The context that pooled connections and shared-client calls run on.
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t capacity() const { return capacity_; }

  // The most recently used idle connection to origin that is still quiet
  // (the registry has neither closed it nor sent anything unasked: an idle
  // connection with a byte or an end of stream waiting is of no use for the
  // next request), or null. Connections found closed on the way are dropped.
  std::unique_ptr<RegistryConnection> take(std::string_view origin);
  // Keeps conn for a later call, or closes it when capacity() connections
  // are idle already.
  void give(std::unique_ptr<RegistryConnection> conn);

  // TLS resumption: remember the session of ssl (after an answer was read,
  // when the registry's tickets have arrived) for later connections to
  // origin, and offer the remembered one to a new connection.
  void keepSession(std::string_view origin, SSL* ssl);
  void offerSession(std::string_view origin, SSL* ssl);

 private:
  struct Session {
    std::string origin;
    SSL_SESSION* session;  // owned
  };

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  const std::size_t capacity_;

  std::mutex mu_;                                          // guards the two lists
  std::vector<std::unique_ptr<RegistryConnection>> idle_;  // oldest first
  std::vector<Session> sessions_;
};

}  // namespace qx::devices
