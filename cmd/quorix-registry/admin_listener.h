// serve's admin listener (-admin-listen): the administration API
// (internal/registry/admin) on an address of its own, plain http on a
// loopback address, https through a TLS front of its own otherwise. Its
// store calls and password checks have a small pool of threads to
// themselves, so a flood of logins never delays the devices' requests.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/core/error.h"
#include "internal/platform/http/server.h"
#include "internal/platform/logline/logline.h"
#include "internal/registry/admin/admin_server.h"
#include "internal/registry/admin/api.h"
#include "internal/registry/tls_front.h"

namespace qx::registry {

// Whether "host:port" names a loopback host: 127.0.0.0/8, ::1 or localhost.
[[nodiscard]] bool loopbackAddress(std::string_view address);

struct AdminListenerOptions {
  std::string address;
  std::string certFile, keyFile;  // both or neither: https
  admin::ApiOptions api;
};

class AdminListener {
 public:
  // Listens (with TLS when given a certificate); a non-loopback address
  // without one is refused. The server runs on io; store must outlive it.
  static Error open(Store& store, boost::asio::io_context& io, AdminListenerOptions options,
                    logline::Logger& log, std::unique_ptr<AdminListener>& out);
  ~AdminListener();

  // The public address ("127.0.0.1:9443") and its scheme.
  std::string address() const;
  bool https() const { return front_ != nullptr; }

  // Serves until shutdown() or close(); blocks (run it on a thread of its
  // own). Returns kServerClosed after a stop.
  Error serve();
  void stopAccepting();
  [[nodiscard]] Error shutdown(std::chrono::steady_clock::time_point deadline);
  void close();

 private:
  AdminListener(Store& store, AdminListenerOptions options);

  AdminListenerOptions options_;
  boost::asio::thread_pool blocking_{4};
  // Logins and the operators' new passwords share two slots.
  password::Gate passwords_{2, std::chrono::seconds(2)};
  admin::Api api_;
  std::unique_ptr<admin::AdminServer> admin_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<TlsFront> front_;
  std::atomic<TlsFront*> relays_{nullptr};  // front_, for the server's threads
  std::thread relaying_;
};

}  // namespace qx::registry
