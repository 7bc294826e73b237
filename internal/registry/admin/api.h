// The administration API's answers, below its transport: one call per
// authenticated request, from the request's method, path, query and body to
// a status and a JSON body. The HTTP side (admin_server.h) reads the
// request, finds out who is calling (a session cookie or an API token),
// enforces the anti-CSRF token, and hands the rest here; this side owns the
// routes under /api/v1 (their one table), the checks of each input, what
// the caller's role and scope allow, and the store calls.
//
// A call blocks on the store: the transport runs it off its network threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/password/password.h"
#include "internal/registry/operators.h"
#include "internal/registry/status.h"
#include "internal/registry/store.h"

namespace qx::registry::admin {

// The prefix every route of the API lives under.
inline constexpr std::string_view kApiPrefix = "/api/v1";

// Who makes a request, as the transport established it.
struct Caller {
  Operator op;         // name, role and scope as stored
  std::string source;  // the client's address ("192.0.2.7"), for the audit
  enum class Via { Session, Token } via = Via::Session;
};

struct ApiRequest {
  std::string_view method;  // "GET", "POST", "PATCH", "DELETE"
  std::string_view path;    // decoded, below kApiPrefix: "/devices/dev-1"
  std::string_view query;   // as sent, after "?", still percent-encoded
  std::string_view body;    // JSON for POST and PATCH; empty otherwise
};

// One answer: a status and its JSON body (empty for 204).
struct ApiAnswer {
  int status = 200;
  std::string body;
};

struct ApiOptions {
  // The thresholds devices and miners are judged by (status.h).
  StatusOptions status;
  // Hashes the passwords operators are given, shared with the login's
  // checks so that both draw on one bounded set of slots; without one,
  // hashing runs on the caller's thread unbounded.
  password::Gate* passwords = nullptr;
  // The clock status is computed by; empty means Time::now.
  std::function<Time()> now;
  // Where devices reach a hub ("https://hub.example:9081"), shown with a new
  // code so that the enroll command can be given whole; empty: unknown.
  std::string hubURL;
};

class Api {
 public:
  // store must outlive the Api.
  Api(Store& store, ApiOptions options);

  // Whether some route has this path (below kApiPrefix), whatever its
  // method: the transport answers 404 for the rest before it asks who calls.
  [[nodiscard]] bool knows(std::string_view path) const;

  // Answers one request of an authenticated caller.
  [[nodiscard]] ApiAnswer call(const Caller& who, const ApiRequest& req);

 private:
  Store& store_;
  ApiOptions options_;
};

}  // namespace qx::registry::admin
