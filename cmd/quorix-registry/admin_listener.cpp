/*
 * Runs the admin server behind one listening address, either as plain HTTP on loopback or with a
 * TLS front that relays to an HTTP server on a private loopback port. open() builds the whole
 * chain and hands it over only when each step has succeeded. After that serve() runs the HTTP
 * server, while the front, if there is one, runs on its own thread.
 */
#include "cmd/quorix-registry/admin_listener.h"

#include <boost/asio/ip/address.hpp>

#include "console/console_assets.h"
#include "internal/platform/web/static_assets.h"

namespace qx::registry {

// The last colon splits off the port, so "[::1]:8080" gives "[::1]", then "::1". Text without a
// colon, or with an empty host as in ":8080", is refused. No name but the exact "localhost"
// passes, as nothing is resolved.
bool loopbackAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

namespace {

admin::ApiOptions withGate(admin::ApiOptions o, password::Gate& gate) {
  o.passwords = &gate;
  return o;
}

}  // namespace

// api_ reads options_, not the moved-from parameter, so options_ must be initialised first.
AdminListener::AdminListener(Store& store, AdminListenerOptions options)
    : options_(std::move(options)), api_(store, withGate(options_.api, passwords_)) {}

// A std::thread still joinable at destruction ends the process, hence the join; close() comes
// first so that the relay loop is told to end.
AdminListener::~AdminListener() {
  close();
  if (relaying_.joinable()) relaying_.join();
  blocking_.join();
}

Error AdminListener::open(Store& store, boost::asio::io_context& io, AdminListenerOptions options,
                          logline::Logger& log, std::unique_ptr<AdminListener>& out) {
  const bool https = !options.certFile.empty();
  if (!https && !loopbackAddress(options.address)) {
    return Error("-admin-listen " + options.address +
                 " is not a loopback address: it needs -tls-cert and -tls-key");
  }
  // From here on, options is moved from; read self.options_ instead. The object stays at one heap
  // address, so the reference captured below survives the move into out.
  std::unique_ptr<AdminListener> l(new AdminListener(store, std::move(options)));
  AdminListener& self = *l;
  admin::AdminServerOptions ao;
  ao.https = https;
  ao.passwords = &self.passwords_;
  ao.blocking = self.blocking_.get_executor();
  ao.log = &log;
  ao.pages = web::staticAssets(console::consoleAssets());
  // The TLS front's relays reach the server from loopback; the front knows
  // whose they are. Set before any connection can come.
  ao.clientOf = [&self](std::string_view remote) {
    // Null in plain HTTP mode, which yields an empty client.
    TlsFront* front = self.relays_.load();
    return front ? front->clientOf(remote) : std::string();
  };
  self.admin_ = std::make_unique<admin::AdminServer>(store, admin::Answers::of(self.api_), ao);
  http::ServerOptions so;
  // Port 0 lets the system pick a free port; the front learns it from server_->address(), so
  // listen() must come first.
  so.address = https ? "127.0.0.1:0" : self.options_.address;
  so.readHeaderTimeout = std::chrono::seconds(10);
  so.readTimeout = std::chrono::seconds(30);
  so.writeTimeout = std::chrono::seconds(30);
  so.idleTimeout = std::chrono::seconds(60);
  self.server_ = std::make_unique<http::Server>(io, so, self.admin_->handler());
  if (Error err = self.server_->listen()) return err;
  if (https) {
    if (Error err = TlsFront::open(self.options_.address, self.options_.certFile,
                                   self.options_.keyFile, self.server_->address(), self.front_)) {
      return err;
    }
    self.relays_.store(self.front_.get());
    self.relaying_ = std::thread([front = self.front_.get()] { front->run(); });
  }
  out = std::move(l);
  return Error();
}

std::string AdminListener::address() const {
  return front_ ? front_->address() : server_->address();
}

Error AdminListener::serve() { return server_->serve(); }

void AdminListener::stopAccepting() {
  if (front_) front_->stopAccepting();
  server_->stopAccepting();
}

Error AdminListener::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (front_) front_->stopAccepting();
  return server_->shutdown(deadline);
}

// Null checks matter here: a failed open() destroys a half-built listener.
void AdminListener::close() {
  if (server_) server_->close();
  if (front_) front_->close();
}

}  // namespace qx::registry
