// Logins and logouts of the admin API (POST and DELETE /api/v1/session).
#include <string>
#include <utility>

#include "internal/platform/json/json.h"
#include "internal/registry/admin/admin_request.h"
#include "internal/registry/admin/admin_server.h"
#include "internal/registry/admin/session_cookie.h"

namespace qx::registry::admin {
namespace {

struct LoginBody {
  std::string name, password;
};

// The account and audit name of a login whose name cannot be an operator's
// (it may be anything, of any length: it is never stored or kept as sent).
constexpr std::string_view kInvalidName = "(not an operator name)";

// Whether a Content-Type says JSON. Demanding it keeps other sites' pages
// from logging a browser in: a form cannot send it without the browser
// asking this server first, which it does not allow.
bool isJSON(std::string_view contentType) {
  const auto semi = contentType.find(';');
  std::string_view type = contentType.substr(0, semi);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type == "application/json";
}

}  // namespace
}  // namespace qx::registry::admin

namespace qx::json {
template <>
struct Fields<registry::admin::LoginBody> {
  static constexpr auto list = std::tuple{field("name", &registry::admin::LoginBody::name),
                                          field("password", &registry::admin::LoginBody::password)};
};
}  // namespace qx::json

namespace qx::registry::admin {

namespace asio = boost::asio;

std::string operatorJSON(const Operator& o, Caller::Via via, std::string_view csrf) {
  std::string out = "{\"name\":";
  json::appendString(out, o.name);
  out += ",\"role\":";
  json::appendString(out, roleName(o.role));
  out += ",\"sites\":[";
  for (std::size_t i = 0; i < o.scope.sites.size(); ++i) {
    if (i > 0) out += ',';
    json::appendString(out, o.scope.sites[i]);
  }
  out += "],\"enterprise\":";
  if (o.scope.enterprise.empty()) {
    out += "null";
  } else {
    json::appendString(out, o.scope.enterprise);
  }
  out += ",\"via\":";
  json::appendString(out, via == Caller::Via::Session ? "session" : "token");
  if (via == Caller::Via::Session) {
    out += ",\"csrf_token\":";
    json::appendString(out, csrf);
  }
  out += '}';
  return out;
}

// What checking a login came to.
enum class LoginOutcome { LoggedIn, Failed, Busy, Unavailable };

asio::awaitable<void> AdminServer::login(Request& r) {
  if (!isJSON(r.req.header("Content-Type"))) {
    co_await r.fail(ApiError::InvalidRequest, "a login's Content-Type must be application/json");
    co_return;
  }
  std::string text;
  if (!co_await readBody(r, text)) co_return;
  LoginBody in;
  const Error bad = json::decode(text, in, json::Mode::Strict);
  text.assign(text.size(), '\0');
  if (bad || in.name.empty() || in.password.empty()) {
    co_await r.fail(ApiError::InvalidRequest,
                    "the body must be {\"name\":\"...\",\"password\":\"...\"}",
                    bad               ? ""
                    : in.name.empty() ? "name"
                                      : "password");
    co_return;
  }
  const bool nameValid = checkOperatorName(in.name).ok();
  const std::string account = nameValid ? in.name : std::string(kInvalidName);
  if (const auto wait = throttle_.wait(account, r.client); wait.count() > 0) {
    in.password.assign(in.password.size(), '\0');
    r.res.setHeader("Retry-After", std::to_string(wait.count()));
    co_await r.fail(ApiError::Throttled, "too many failed logins; try again later");
    co_return;
  }
  if (loginsInFlight_.fetch_add(1) >= options_.maxLoginsInFlight) {
    loginsInFlight_.fetch_sub(1);
    in.password.assign(in.password.size(), '\0');
    co_await r.fail(ApiError::Busy, "too many logins at once; try again");
    co_return;
  }
  LoginOutcome outcome = LoginOutcome::Failed;
  Operator op;
  std::string session;
  co_await offload([&] {
    std::string hash;
    bool found = false;
    if (nameValid && store_.operatorLogin(in.name, op, hash, found)) {
      outcome = LoginOutcome::Unavailable;
      return;
    }
    // An unknown name is checked against the stand-in, which nothing
    // matches, so that it takes as long as a wrong password.
    bool match = false;
    const Error checked = gate_.verify(found ? hash : standIn_, in.password, match);
    if (checked.text() == password::Gate::kBusy) {
      outcome = LoginOutcome::Busy;
      return;
    }
    const Actor by{account, r.client};
    if (checked || !found || !match) {
      outcome = store_.recordAudit(by, "operator.login_failed", "operator:" + account)
                    ? LoginOutcome::Unavailable
                    : LoginOutcome::Failed;
      return;
    }
    const Error made = store_.createSession(in.name, options_.sessions, by, session);
    outcome = made ? LoginOutcome::Unavailable : LoginOutcome::LoggedIn;
  });
  loginsInFlight_.fetch_sub(1);
  in.password.assign(in.password.size(), '\0');
  switch (outcome) {
    case LoginOutcome::LoggedIn: {
      throttle_.succeeded(account);
      r.who = op.name;
      r.res.setHeader("Set-Cookie", sessionCookie(session, options_.https));
      const std::string csrf = csrfToken(session);
      ApiAnswer a{200, "{\"operator\":" + operatorJSON(op, Caller::Via::Session, csrf) +
                           ",\"csrf_token\":"};
      json::appendString(a.body, csrf);
      a.body += '}';
      co_await r.send(a);
      break;
    }
    case LoginOutcome::Failed:
      throttle_.failed(account, r.client);
      co_await r.fail(ApiError::LoginFailed, "wrong name or password");
      break;
    case LoginOutcome::Busy:
      co_await r.fail(ApiError::Busy, "too many logins at once; try again");
      break;
    case LoginOutcome::Unavailable:
      co_await r.fail(ApiError::Unavailable, "the database did not answer; try again");
      break;
  }
}

asio::awaitable<void> AdminServer::logout(Request& r) {
  Who who;
  if (co_await authenticate(r, who, true) != Auth::Ok) co_return;
  r.who = who.op.name;
  bool found = false;
  Error err;
  co_await offload([&] { err = store_.endSession(who.session, {who.op.name, r.client}, found); });
  if (err) {
    co_await r.fail(ApiError::Unavailable, "the database did not answer; try again");
    co_return;
  }
  // Ended here or meanwhile elsewhere: either way the browser forgets it.
  r.res.setHeader("Set-Cookie", clearedSessionCookie(options_.https));
  const ApiAnswer done{204, {}};
  co_await r.send(done);
}

}  // namespace qx::registry::admin
