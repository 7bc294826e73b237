/*
 * Turns each HTTP request on the admin listener into one answer. The handler enters serve, which
 * cuts off the API prefix, picks a branch and hands a Request down by reference; whichever step
 * fails answers through it, and its caller just returns. Ordinary routes pass authenticate, then
 * call, which reads a body if the method is a change and asks the Answers functions. Store and API
 * calls go through offload, as they may block. Once the branch is done, serve logs what the
 * Request gathered on the way.
 */
#include "internal/registry/admin/admin_server.h"
#include "internal/registry/admin/admin_request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "internal/platform/crypto/compare.h"
#include "internal/platform/json/json.h"
#include "internal/platform/web/security_headers.h"
#include "internal/registry/admin/api_error.h"
#include "internal/registry/admin/session_cookie.h"

namespace qx::registry::admin {
namespace {

namespace asio = boost::asio;

// Folds only A to Z, independent of locale: 'B' becomes 'b', so "BEARER " equals "Bearer ", while
// bytes outside ASCII must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "192.0.2.1:5555" -> "192.0.2.1"; "[::1]:5555" -> "::1".
std::string hostOf(std::string_view address) {
  // The last colon is the one before the port, as an IPv6 host has colons of its own: in
  // "[::1]:5555" it is at index 5, which leaves "[::1]" for the bracket check below.
  const auto colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace
}  // namespace qx::registry::admin

namespace qx::registry::admin {

namespace asio = boost::asio;

// The two functions run in different places: serve asks knows directly in its coroutine, while
// call goes through offload and so may block.
Answers Answers::of(Api& api) {
  return {[&api](std::string_view path) { return api.knows(path); },
          [&api](const Caller& who, const ApiRequest& req) { return api.call(who, req); }};
}

// The initializers depend on the members' declaration order: options_ takes over the argument
// first, then ownGate_, gate_ and throttle_ read from it. Moving options_ below them in the class
// would make them read an unconstructed object.
AdminServer::AdminServer(Store& store, Answers answers, AdminServerOptions options)
    : store_(store),
      api_(std::move(answers)),
      options_(std::move(options)),
      ownGate_(options_.passwordSlots, options_.passwordWait),
      gate_(options_.passwords ? *options_.passwords : ownGate_),
      throttle_(options_.throttle) {
  // A hash of a password no one knows, with the parameters real ones have,
  // so that an unknown name costs the same check as a known one.
  std::string unknowable;
  if (password::generate(unknowable) || password::hash(unknowable, standIn_)) standIn_.clear();
}

http::Handler AdminServer::handler() {
  return web::securityHeaders(
      [this](http::Request& req, http::Response& res) { return serve(req, res); });
}

std::string AdminServer::clientOf(const http::Request& req) const {
  // An empty result means a direct connection and falls through to the socket's own address.
  if (options_.clientOf) {
    if (std::string relayed = options_.clientOf(req.remoteAddr()); !relayed.empty()) {
      return hostOf(relayed);
    }
  }
  return hostOf(req.remoteAddr());
}

asio::awaitable<void> AdminServer::offload(const std::function<void()>& f) {
  if (!options_.blocking) {
    f();
    co_return;
  }
  // Capturing f by reference works because this coroutine stays suspended until the spawned one
  // ends; callers' lambdas rely on the same to write to their locals. An exception from f is
  // rethrown here.
  co_await asio::co_spawn(
      *options_.blocking,
      [&f]() -> asio::awaitable<void> {
        f();
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<void> AdminServer::serve(http::Request& req, http::Response& res) {
  Request r{req, res, clientOf(req), {}, {}};
  const std::string_view path = req.path();
  // The prefix must end at a slash or at the end of the path: with /api/v1, the path /api/v1/me
  // gives "/me", but /api/v10 leaves sub empty, as does /api/v1 itself.
  if (path.starts_with(kApiPrefix) &&
      (path.size() == kApiPrefix.size() || path[kApiPrefix.size()] == '/')) {
    r.sub = path.substr(kApiPrefix.size());
  }
  const std::string_view method = req.method();
  // Decided before authentication, so an unknown route is 404 even for a caller who isn't logged
  // in.
  const bool known = !r.sub.empty() && (r.sub == "/session" || r.sub == "/me" || api_.knows(r.sub));
  // Paths under /api stay out of the pages even when sub is empty, so /api/v2 gets a JSON 404
  // instead of a console page.
  if (r.sub.empty() && options_.pages && path != "/api" && !path.starts_with("/api/")) {
    co_await options_.pages(req, res);
  } else if (!known) {
    co_await r.fail(ApiError::NotFound, "no such resource: " + std::string(path));
  } else if (r.sub == "/openapi.json" && !changes(method)) {
    // The API's description is its route's, there for anyone: asked as
    // nobody in particular, which no other route is.
    const Caller nobody{{}, r.client, Caller::Via::Token};
    // A HEAD request is also passed on as GET here.
    const ApiRequest ar{"GET", r.sub, r.req.rawQuery(), {}};
    ApiAnswer answer;
    co_await offload([&] { answer = api_.call(nobody, ar); });
    co_await r.send(answer);
  } else if (r.sub == "/session") {
    if (method == "POST") {
      co_await login(r);
    } else if (method == "DELETE") {
      co_await logout(r);
    } else {
      res.setHeader("Allow", "POST, DELETE");
      co_await r.fail(ApiError::MethodNotAllowed, "use POST to log in, DELETE to log out");
    }
  } else {
    Who who;
    const Auth auth = co_await authenticate(r, who, false);
    if (auth == Auth::Ok) {
      r.who = who.op.name;
      co_await call(r, who);
    }
  }
  if (options_.log != nullptr && options_.log->enabled(logline::Level::Debug)) {
    // The path, not the query: a query's values are the caller's business.
    options_.log->debug("admin_request", {{"method", method},
                                          {"path", path},
                                          {"status", r.status},
                                          {"client", r.client},
                                          {"operator", r.who}});
  }
}

// Fills who and returns Ok, or sends the error itself and returns Failed, after which the caller
// must not answer again. With cookieOnly, as logout asks, an Authorization header is ignored,
// since only a session can be ended.
asio::awaitable<AdminServer::Auth> AdminServer::authenticate(Request& r, Who& who,
                                                             bool cookieOnly) {
  const std::string_view authorization = r.req.header("Authorization");
  const std::string_view cookie = cookieValue(r.req.header("Cookie"), kSessionCookie);
  bool found = false;
  Error err;
  if (!cookieOnly && !authorization.empty()) {
    // A bearer token, when sent, is the caller: a cookie beside it is not
    // looked at, so a script's rights never depend on a browser's.
    constexpr std::string_view kBearer = "Bearer ";
    // The length test comes first so that both substr calls stay in range. A header that fails any
    // of these tests leaves found false without asking the store, and ends as 401.
    if (authorization.size() > kBearer.size() &&
        authorization.substr(kBearer.size()).starts_with(kTokenPrefix) &&
        equalFoldASCII(authorization.substr(0, kBearer.size()), kBearer)) {
      const std::string_view token = authorization.substr(kBearer.size());
      co_await offload([&] { err = store_.operatorByToken(token, who.op, found); });
      who.via = Caller::Via::Token;
    }
  } else if (!cookie.empty()) {
    co_await offload([&] { err = store_.sessionOperator(cookie, who.op, found); });
    who.via = Caller::Via::Session;
    who.session = std::string(cookie);
  }
  // Checked before found, so that a store failure is answered 503 and doesn't clear the cookie of
  // a session that may still be live.
  if (err) {
    co_await r.fail(ApiError::Unavailable, "the database did not answer; try again");
    co_return Auth::Failed;
  }
  if (!found) {
    // A cookie that names no live session is of no more use to the browser.
    if (!cookie.empty()) r.res.setHeader("Set-Cookie", clearedSessionCookie(options_.https));
    co_await r.fail(ApiError::Unauthenticated,
                    authorization.empty() && cookie.empty()
                        ? "log in (POST /api/v1/session) or send an API token"
                        : "the session or token is unknown or has expired");
    co_return Auth::Failed;
  }
  // The expected token is computed from the session id, so nothing more is looked up. Reads and
  // bearer callers skip this check.
  if (who.via == Caller::Via::Session && changes(r.req.method()) &&
      !crypto::constantTimeEqual(r.req.header("X-CSRF-Token"), csrfToken(who.session))) {
    co_await r.fail(ApiError::CsrfFailed,
                    "a change needs the session's csrf_token in the X-CSRF-Token header");
    co_return Auth::Failed;
  }
  co_return Auth::Ok;
}

// Sets out only when it returns true; otherwise the error has been sent.
asio::awaitable<bool> AdminServer::readBody(Request& r, std::string& out) {
  http::Body body = co_await r.req.readBody(options_.maxBody);
  if (body.status == http::BodyStatus::TooLarge) {
    co_await r.fail(ApiError::TooLarge,
                    "the body is over " + std::to_string(options_.maxBody) + " bytes");
    co_return false;
  }
  if (body.status != http::BodyStatus::Ok) {
    co_await r.fail(ApiError::InvalidRequest, "the body could not be read");
    co_return false;
  }
  out = std::move(body.data);
  co_return true;
}

asio::awaitable<void> AdminServer::call(Request& r, const Who& who) {
  const std::string_view method = r.req.method();
  if (r.sub == "/me") {
    if (changes(method)) {
      r.res.setHeader("Allow", "GET, HEAD");
      co_await r.fail(ApiError::MethodNotAllowed, "use GET");
    } else {
      const std::string csrf = who.via == Caller::Via::Session ? csrfToken(who.session) : "";
      const ApiAnswer me{200, operatorJSON(who.op, who.via, csrf)};
      co_await r.send(me);
    }
    co_return;
  }
  std::string body;
  // For GET and HEAD the body isn't read, and the API sees an empty one.
  if (changes(method) && !co_await readBody(r, body)) co_return;
  const Caller caller{who.op, r.client, who.via};
  const ApiRequest ar{method, r.sub, r.req.rawQuery(), body};
  ApiAnswer answer;
  co_await offload([&] { answer = api_.call(caller, ar); });
  co_await r.send(answer);
}

}  // namespace qx::registry::admin
