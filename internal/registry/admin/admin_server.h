// AdminServer: the administration API over HTTP. It owns what comes before
// an answer: logins (POST /api/v1/session) and logouts, who is calling (the
// qx_session cookie or an "Authorization: Bearer qxt_..." token), the
// anti-CSRF check of a session's changes, the body limit, and the throttle
// of failed logins; the answers themselves are Api's (api.h).
//
//   POST   /api/v1/session       {"name","password"} -> 200 {"operator":{..},"csrf_token"}
//                                 and the session cookie; 401 login_failed,
//                                 429 throttled (Retry-After), 503 busy
//   DELETE /api/v1/session       204, the session ended and its cookie cleared
//   GET    /api/v1/me            who calls: name, role, sites, enterprise, via,
//                                 and the session's csrf_token
//   GET    /api/v1/openapi.json  the API's description (its route), to anyone
//   any other /api/v1 route      Api::call for an authenticated caller
//   any path outside /api/v1     the pages handler (the console), else 404
//
// A change (any method but GET and HEAD) made with a session must carry the
// session's token in X-CSRF-Token; one made with a bearer token need not, as
// no browser sends that header by itself. Every answer is JSON with
// "Cache-Control: no-store"; errors are api_error.h's.
//
// Password checks are costly (password.h): at most passwordSlots run at
// once, and at most maxLoginsInFlight logins wait for one; the rest are
// answered 503 busy at once, so a flood of logins holds neither memory nor
// threads. Every login whose password was checked, and every logout, is an
// audit row with the client's address; throttled and busy attempts are not
// (their rate is the attacker's).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/handler.h"
#include "internal/platform/logline/logline.h"
#include "internal/platform/password/password.h"
#include "internal/registry/admin/api.h"
#include "internal/registry/admin/login_throttle.h"
#include "internal/registry/store.h"

namespace qx::registry::admin {

struct AdminServerOptions {
  // The listener is https: cookies are marked Secure.
  bool https = false;
  SessionLimits sessions;
  ThrottleOptions throttle;
  // Request bodies longer than this are refused (413).
  std::size_t maxBody = 64 * 1024;
  // The gate of password checks, shared with whatever else hashes
  // passwords (the Api's operator changes); without one, a gate of
  // passwordSlots waiting passwordWait of the server's own.
  password::Gate* passwords = nullptr;
  int passwordSlots = 2;
  std::chrono::milliseconds passwordWait{2000};
  int maxLoginsInFlight = 8;
  // Where store calls and password checks run (they block); without it, on
  // the network thread (tests).
  std::optional<boost::asio::any_io_executor> blocking;
  // The client's "host:port" for a connection relayed from remoteAddr (a
  // TLS front's loopback connection); empty for a direct one.
  std::function<std::string(std::string_view remote)> clientOf;
  // One line per answer at debug, without secrets; none when null.
  logline::Logger* log = nullptr;
  // What answers every path outside /api/v1: the console's files; without
  // it, those paths are 404.
  http::Handler pages;
};

// What the server hands an authenticated request to: an Api's routes (of),
// or a stand-in's in tests of the transport alone.
struct Answers {
  std::function<bool(std::string_view path)> knows;
  std::function<ApiAnswer(const Caller& who, const ApiRequest& req)> call;

  // api's routes; api must outlive the answers.
  static Answers of(Api& api);
};

class AdminServer {
 public:
  // store must outlive the server. Makes one password hash (the stand-in an
  // unknown name is checked against).
  AdminServer(Store& store, Answers answers, AdminServerOptions options);
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // The handler of the admin listener; valid while the server lives.
  http::Handler handler();

  // The gate of password checks (its peak, for tests).
  const password::Gate& gate() const { return gate_; }
  const LoginThrottle& throttle() const { return throttle_; }

 private:
  struct Request;
  struct Who;
  enum class Auth { Ok, Missing, Failed };

  boost::asio::awaitable<void> serve(http::Request& req, http::Response& res);
  boost::asio::awaitable<void> login(Request& r);
  boost::asio::awaitable<void> logout(Request& r);
  boost::asio::awaitable<void> call(Request& r, const Who& who);
  boost::asio::awaitable<Auth> authenticate(Request& r, Who& who, bool cookieOnly);
  // Runs f on the blocking executor and waits for it.
  boost::asio::awaitable<void> offload(const std::function<void()>& f);
  // Reads a change's body within the limit; false after answering.
  boost::asio::awaitable<bool> readBody(Request& r, std::string& out);
  // The client's address, without the port.
  std::string clientOf(const http::Request& req) const;

  Store& store_;
  const Answers api_;
  const AdminServerOptions options_;
  password::Gate ownGate_;
  password::Gate& gate_;
  LoginThrottle throttle_;
  std::string standIn_;  // the hash unknown names are checked against
  std::atomic<int> loginsInFlight_{0};
};

}  // namespace qx::registry::admin
