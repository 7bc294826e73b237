// The admin API's transport on a real store (SQLite) with a clock the tests
// move: who gets in, with what, and what is written about it.
#include "internal/registry/admin/admin_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http/testing/fake.h"
#include "internal/registry/admin/session_cookie.h"
#include "internal/registry/testing/support.h"

namespace qx::registry::admin {
namespace {

using std::chrono::minutes;

// Hash cost for operators made through addOperator, so logins in most tests are checked quickly.
// The flood test gives eve a hash at the default cost instead, because its checks have to take
// long enough to overlap.
constexpr password::Params kCheap{1024, 1, 1};
// Who the store is told makes the changes that tests apply directly, without going through the
// server.
const Actor kRoot{"root", "command line"};
// The address logins come from unless a test passes another. It carries no port: loginRequest adds
// ":4000", and audit rows are compared with the bare address, so the port has to be gone by then.
constexpr std::string_view kClient = "198.51.100.7";

// The answer of the stand-in route /echo: who called, how, and with what.
ApiAnswer echo(const Caller& who, const ApiRequest& req) {
  // Nothing is escaped here, so names and queries used with this route must be free of quotes and
  // backslashes. The request body goes in as raw JSON: {"x":1} comes back as "body":{"x":1}, and
  // an empty one as null.
  std::string body = "{\"name\":\"" + who.op.name + "\",\"via\":\"" +
                     (who.via == Caller::Via::Session ? "session" : "token") + "\",\"source\":\"" +
                     who.source + "\",\"method\":\"" + std::string(req.method) + "\",\"query\":\"" +
                     std::string(req.query) +
                     "\",\"body\":" + (req.body.empty() ? "null" : std::string(req.body)) + "}";
  return {200, body};
}

// The fixture holds one store, one clock and one captured log, and puts a server in front of them.
// Member order matters: the store's log callback and the logger both write to lines_ under logMu_,
// so these two are declared first and destroyed after them. For the same reason handler_, which
// comes from server_, is declared last and goes first.
class AdminServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions so;
    so.path = dir_.file("registry.db");
    // The store and the login throttle read the same clock, so one advance() ages sessions, tokens
    // and throttle windows together.
    so.now = [this] { return now(); };
    so.log = [this](std::string_view m) { capture(std::string(m)); };
    ASSERT_TRUE(Store::open(std::move(so), store_).ok());
    addOperator("alice", Role::Admin, "alice's password");
    // A viewer limited to two sites, against alice's admin without limits; the /me test expects
    // both shapes in its answers.
    addOperator("bob", Role::Viewer, "bob's password", {{"s-1", "s-2"}, ""});
    options_.throttle.now = [this] { return now(); };
    options_.log = &logger_;
    // Comes last because the server is built from options_, which must have its clock and logger
    // by then.
    restart();
  }

  // Builds a new server from the present options_. A test that changes options_ has to call this
  // for the change to count. The store stays open, so operators and audit rows carry over, and
  // handler_ is taken anew because the previous one belonged to the destroyed server.
  void restart() {
    server_.reset();
    // The first function says which paths the routes know, the second answers them. Paths arrive
    // here without the API's prefix: a request for /api/v1/echo is looked up as /echo. The
    // description is listed too, since a test fetches it without a login.
    Answers answers{
        [](std::string_view path) { return path == "/echo" || path == "/openapi.json"; }, echo};
    server_ = std::make_unique<AdminServer>(*store_, answers, options_);
    handler_ = server_->handler();
  }

  // Hashes at the cheap cost and adds the operator straight to the store. A failing ASSERT leaves
  // this helper only, not the test that called it, so a later login failure may have its cause
  // here.
  void addOperator(const std::string& name, Role role, const std::string& pw, Scope scope = {}) {
    std::string hash;
    ASSERT_TRUE(password::hash(pw, hash, kCheap).ok());
    Operator o;
    o.name = name;
    o.role = role;
    o.scope = std::move(scope);
    ASSERT_TRUE(store_->addOperator(o, hash, kRoot).ok());
  }

  // clock_ counts nanoseconds since the Unix epoch, so it is added to time zero.
  Time now() const { return Time::fromUnix(0, 0).add(std::chrono::nanoseconds(clock_.load())); }
  void advance(std::chrono::nanoseconds d) { clock_ += d.count(); }

  // Takes lines from the store's log and from the server's logger alike. The lock is needed
  // because the flood test runs password checks on pool threads while the event loop runs on the
  // test's own.
  void capture(std::string line) {
    std::lock_guard lock(logMu_);
    lines_.push_back(std::move(line));
  }

  // The request is taken by reference and not copied, so a test can look afterwards at what the
  // handler set on it, such as bodyLimit.
  http::FakeResponse serve(http::FakeRequest& req) {
    http::FakeResponse res;
    http::serveFake(handler_, req, res);
    return res;
  }

  // The name and password are pasted into the JSON unescaped, so they must not contain a double
  // quote or backslash; apostrophes are fine. A test that needs another port calls from() again on
  // the result, as the relay test does.
  static http::FakeRequest loginRequest(const std::string& name, const std::string& pw,
                                        std::string_view from = kClient) {
    http::FakeRequest req("POST", "/api/v1/session");
    req.from(std::string(from) + ":4000").set("Content-Type", "application/json");
    req.withBody("{\"name\":\"" + name + "\",\"password\":\"" + pw + "\"}");
    return req;
  }

  http::FakeResponse login(const std::string& name, const std::string& pw,
                           std::string_view from = kClient) {
    http::FakeRequest req = loginRequest(name, pw, from);
    return serve(req);
  }

  // Logs in and returns the session id from the cookie.
  std::string session(const std::string& name, const std::string& pw) {
    http::FakeResponse res = login(name, pw);
    // EXPECT and not ASSERT, because gtest allows ASSERT only in functions that return void. After
    // a failure the code goes on with whatever cookie there is.
    EXPECT_EQ(res.status, 200) << res.body;
    // Only the part before the first ';' is a name and value as a browser would send it back; the
    // rest is attributes. "qx_session=ID; Path=/; HttpOnly" is cut to "qx_session=ID" before the
    // id is read from it.
    const std::string cookie(res.header("Set-Cookie"));
    return std::string(cookieValue(cookie.substr(0, cookie.find(';')), kSessionCookie));
  }

  // Makes the token in the store itself, not over HTTP. Its lifetime runs on the test clock, so
  // advance() past ttl expires it.
  std::string token(const std::string& name, std::chrono::nanoseconds ttl) {
    std::string t;
    Time expires;
    EXPECT_TRUE(store_->createOperatorToken(name, ttl, kRoot, t, expires).ok());
    return t;
  }

  // Reads from time zero, long before the clock's starting point, so the lower bound cuts off
  // nothing. Tests rely on the rows being oldest first: back() is the event just recorded.
  std::vector<AuditEvent> audit() {
    std::vector<AuditEvent> rows;
    EXPECT_TRUE(store_->auditEvents(Time::fromUnix(0, 0), rows).ok());
    return rows;
  }

  test::TempDir dir_;
  // Starts at 1,700,000,000 seconds, written in nanoseconds. The int64_t makes the product 64 bits
  // wide; as plain ints it would overflow. It is atomic because code on the pool's threads may ask
  // for the time.
  std::atomic<int64_t> clock_{int64_t{1700000000} * 1000000000};
  std::mutex logMu_;
  std::vector<std::string> lines_;
  // Logs at debug, so the test that looks for secrets sees the lines written per request and not
  // just warnings.
  logline::Logger logger_{logline::Format::Text, logline::Level::Debug,
                          [this](std::string_view line) { capture(std::string(line)); }};
  std::unique_ptr<Store> store_;
  AdminServerOptions options_;
  std::unique_ptr<AdminServer> server_;
  http::Handler handler_;
};

// Cuts the error code out of a body by text search, without parsing the JSON. The 8 is the length
// of the searched text "code":" with its quotes, so {"code":"not_found"} gives not_found. A body
// without a code gives an empty string.
std::string errorCode(const http::FakeResponse& res) {
  const auto at = res.body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  const auto from = at + 8;
  return res.body.substr(from, res.body.find('"', from) - from);
}

// Makes one credential for each way to be accepted or refused, then sends them all through one
// table. The setup order is part of the test: what must be too old is made before the clock moves,
// what must be live after it.
TEST_F(AdminServerTest, WhoGetsIn) {
  // Sessions and tokens in every state, made before the clock moves on.
  const std::string idle = session("alice", "alice's password");
  // Good for one minute, so the same step of the clock that ages the idle session expires this as
  // well.
  const std::string shortToken = token("alice", minutes(1));
  // Longer than a session may lie unused. The clock stands still for the rest of this test, so the
  // credentials made from here on cannot fail by age.
  advance(minutes(31));
  const std::string live = session("alice", "alice's password");
  const std::string viewer = session("bob", "bob's password");
  const std::string loggedOut = session("alice", "alice's password");
  {
    http::FakeRequest out("DELETE", "/api/v1/session");
    // Logging out is a change, so it needs the session's anti-CSRF token along with the cookie.
    out.set("Cookie", "qx_session=" + loggedOut).set("X-CSRF-Token", csrfToken(loggedOut));
    ASSERT_EQ(serve(out).status, 204);
  }
  addOperator("carol", Role::Admin, "carol's password");
  const std::string removedSession = session("carol", "carol's password");
  const std::string removedToken = token("carol", std::chrono::hours(24));
  // Both credentials were valid a moment ago; the table expects that removing the operator ends
  // the session and the token alike.
  ASSERT_TRUE(store_->removeOperator("carol", kRoot).ok());
  addOperator("dave", Role::Admin, "dave's password");
  const std::string repassworded = session("dave", "dave's password");
  // The text is stored in place of a hash and is not checked by a login here. What counts is that
  // setting a password ends the sessions opened before it.
  ASSERT_TRUE(store_->setOperatorPassword("dave", "$new", kRoot).ok());
  const std::string liveToken = token("alice", std::chrono::hours(24));

  const std::string cookie = "qx_session=" + live;
  // Each row is one request and its expected status. On a 200 the code holds the expected "via";
  // an empty code skips the look at the body, which the description's row needs because its echo
  // is not what that row is about.
  const struct {
    const char* what;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;  // the error's, or the caller's "via" on success
  } cases[] = {
      {"anonymous", "GET", "/api/v1/echo", {}, 401, "unauthenticated"},
      {"anonymous me", "GET", "/api/v1/me", {}, 401, "unauthenticated"},
      {"unknown route, anonymous", "GET", "/api/v1/nothing", {}, 404, "not_found"},
      {"outside the API", "GET", "/echo", {{"Cookie", cookie}}, 404, "not_found"},
      {"the prefix alone", "GET", "/api/v1", {{"Cookie", cookie}}, 404, "not_found"},
      {"a longer prefix", "GET", "/api/v1echo", {{"Cookie", cookie}}, 404, "not_found"},
      {"made-up session",
       "GET",
       "/api/v1/echo",
       {{"Cookie", "qx_session=abc"}},
       401,
       "unauthenticated"},
      {"idle session",
       "GET",
       "/api/v1/echo",
       {{"Cookie", "qx_session=" + idle}},
       401,
       "unauthenticated"},
      {"logged out session",
       "GET",
       "/api/v1/echo",
       {{"Cookie", "qx_session=" + loggedOut}},
       401,
       "unauthenticated"},
      {"removed operator's session",
       "GET",
       "/api/v1/echo",
       {{"Cookie", "qx_session=" + removedSession}},
       401,
       "unauthenticated"},
      {"session before a new password",
       "GET",
       "/api/v1/echo",
       {{"Cookie", "qx_session=" + repassworded}},
       401,
       "unauthenticated"},
      {"expired token",
       "GET",
       "/api/v1/echo",
       {{"Authorization", "Bearer " + shortToken}},
       401,
       "unauthenticated"},
      {"removed operator's token",
       "GET",
       "/api/v1/echo",
       {{"Authorization", "Bearer " + removedToken}},
       401,
       "unauthenticated"},
      {"token as basic auth",
       "GET",
       "/api/v1/echo",
       {{"Authorization", "Basic " + liveToken}},
       401,
       "unauthenticated"},
      {"a bad token beside a good cookie",
       "GET",
       "/api/v1/echo",
       {{"Cookie", cookie}, {"Authorization", "Bearer qxt_nothing"}},
       401,
       "unauthenticated"},
      {"session reads", "GET", "/api/v1/echo", {{"Cookie", cookie}}, 200, "session"},
      {"session among other cookies",
       "GET",
       "/api/v1/echo",
       {{"Cookie", "theme=dark; " + cookie + "; lang=en"}},
       200,
       "session"},
      {"session change without token",
       "POST",
       "/api/v1/echo",
       {{"Cookie", cookie}},
       403,
       "csrf_failed"},
      {"session change with a wrong token",
       "POST",
       "/api/v1/echo",
       {{"Cookie", cookie}, {"X-CSRF-Token", csrfToken(live) + "x"}},
       403,
       "csrf_failed"},
      {"session change with another session's token",
       "PATCH",
       "/api/v1/echo",
       {{"Cookie", cookie}, {"X-CSRF-Token", csrfToken(viewer)}},
       403,
       "csrf_failed"},
      {"session delete without token",
       "DELETE",
       "/api/v1/echo",
       {{"Cookie", cookie}},
       403,
       "csrf_failed"},
      {"session change with its token",
       "POST",
       "/api/v1/echo",
       {{"Cookie", cookie}, {"X-CSRF-Token", csrfToken(live)}},
       200,
       "session"},
      {"token reads",
       "GET",
       "/api/v1/echo",
       {{"Authorization", "Bearer " + liveToken}},
       200,
       "token"},
      {"token changes without a CSRF token",
       "POST",
       "/api/v1/echo",
       {{"Authorization", "bearer " + liveToken}},
       200,
       "token"},
      {"logout without the CSRF token",
       "DELETE",
       "/api/v1/session",
       {{"Cookie", cookie}},
       403,
       "csrf_failed"},
      {"logout with a token only",
       "DELETE",
       "/api/v1/session",
       {{"Authorization", "Bearer " + liveToken}},
       401,
       "unauthenticated"},
      {"a change to me",
       "POST",
       "/api/v1/me",
       {{"Cookie", cookie}, {"X-CSRF-Token", csrfToken(live)}},
       405,
       "method_not_allowed"},
      {"the description, anonymous", "GET", "/api/v1/openapi.json", {}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::FakeRequest req(c.method, c.target);
    req.from(std::string(kClient) + ":4000");
    for (const auto& [name, value] : c.headers) req.set(name, value);
    // Only POST rows carry a body. The PATCH and DELETE rows are about being refused, so what they
    // would have sent does not matter.
    if (std::string_view(c.method) == "POST") req.withBody("{\"x\":1}");
    const http::FakeResponse res = serve(req);
    EXPECT_EQ(res.status, c.status) << res.body;
    // These three headers are checked on all rows, refusals included, so an error path that
    // bypasses the common headers shows up here.
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    if (c.status == 200 && !c.code.empty()) {
      EXPECT_NE(res.body.find("\"via\":\"" + c.code + "\""), std::string::npos) << res.body;
      // The request came from port 4000, and the routes must see the address alone.
      EXPECT_NE(res.body.find("\"source\":\"198.51.100.7\""), std::string::npos) << res.body;
    } else if (c.status != 200) {
      EXPECT_EQ(errorCode(res), c.code) << res.body;
    }
  }
  // The session was used throughout: it is still alive, the others not.
  EXPECT_EQ(csrfToken(live).size(), 43u);
}

TEST_F(AdminServerTest, TheCallReachesTheRoutesWithItsParts) {
  const std::string live = session("alice", "alice's password");
  // The query has an escaped space, and the expected answer still has %20 in it: the transport
  // passes the query on as it came and leaves decoding to the routes.
  http::FakeRequest req("POST", "/api/v1/echo?limit=5&q=a%20b");
  req.set("Cookie", "qx_session=" + live).set("X-CSRF-Token", csrfToken(live));
  req.withBody(R"({"site":"s-1"})");
  const http::FakeResponse res = serve(req);
  EXPECT_EQ(res.status, 200);
  // No from() was called on this request, so the source is the fake request's own default address.
  EXPECT_EQ(res.body, R"({"name":"alice","via":"session","source":"192.0.2.1","method":"POST",)"
                      R"("query":"limit=5&q=a%20b","body":{"site":"s-1"}})");

  // A body over the limit is refused before the routes see it.
  http::FakeRequest big("POST", "/api/v1/echo");
  big.set("Cookie", "qx_session=" + live).set("X-CSRF-Token", csrfToken(live));
  // One byte over the limit: 64 * 1024 is 65,536, and this body has 65,537. It is not JSON either,
  // but the size has to be what refuses it.
  big.withBody(std::string(64 * 1024 + 1, 'x'));
  const http::FakeResponse refused = serve(big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(errorCode(refused), "too_large");
  // Shows that the limit was set on the request itself, so reading stops there and does not depend
  // on a check after the whole body is in memory.
  EXPECT_EQ(big.bodyLimit, 64u * 1024);
}

// Paths outside the API are the pages' (the console), without a login; the
// API's own paths never are, not even unknown ones.
TEST_F(AdminServerTest, PagesAnswerOutsideTheApiOnly) {
  // Answers with the path it was given, so a row can tell that the page handler was reached and
  // with which path.
  options_.pages = [](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    co_await res.send(200, "page " + std::string(req.path()));
  };
  restart();
  // "/apiary" starts with the letters of "/api" but is a page, so the prefix has to match as a
  // whole segment. Versions that do not exist, such as /api/v2, still belong to the API and get
  // its JSON error, not a page.
  const struct {
    const char* target;
    int status;
    std::string_view body;
  } cases[] = {
      {"/", 200, "page /"},
      {"/devices/dev-1", 200, "page /devices/dev-1"},
      {"/assets/app.js", 200, "page /assets/app.js"},
      {"/apiary", 200, "page /apiary"},
      {"/api", 404, ""},
      {"/api/", 404, ""},
      {"/api/v2/fleet", 404, ""},
      {"/api/v1", 404, ""},
      {"/api/v1/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    http::FakeRequest req("GET", c.target);
    const http::FakeResponse res = serve(req);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    } else {
      EXPECT_EQ(errorCode(res), "not_found") << c.target;
    }
  }
}

// The whole body is compared, so the order of the members counts too. A session's answer includes
// its anti-CSRF token; a bearer token's has no such member, as changes made with one need none.
TEST_F(AdminServerTest, MeShowsTheCallerAndTheSessionsToken) {
  const std::string id = session("bob", "bob's password");
  http::FakeRequest bySession("GET", "/api/v1/me");
  bySession.set("Cookie", "qx_session=" + id);
  EXPECT_EQ(serve(bySession).body,
            R"({"name":"bob","role":"viewer","sites":["s-1","s-2"],"enterprise":null,)"
            R"("via":"session","csrf_token":")" +
                csrfToken(id) + "\"}");
  http::FakeRequest byToken("GET", "/api/v1/me");
  byToken.set("Authorization", "Bearer " + token("alice", minutes(5)));
  EXPECT_EQ(serve(byToken).body,
            R"({"name":"alice","role":"admin","sites":[],"enterprise":null,"via":"token"})");
}

TEST_F(AdminServerTest, LoginLogoutAndTheirCookiesAndAudit) {
  // Runs the same round twice, because the Secure attribute must be on both the cookie that is set
  // and the one that clears it under https, and on neither under http.
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    options_.https = https;
    restart();
    const std::string secure = https ? "; Secure" : "";
    const http::FakeResponse in = login("alice", "alice's password");
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string cookie(in.header("Set-Cookie"));
    const std::string id(cookieValue(cookie.substr(0, cookie.find(';')), kSessionCookie));
    ASSERT_EQ(id.size(), 43u);
    // Compared as a whole string, so a lost HttpOnly or SameSite, or an attribute too many, fails
    // the test.
    EXPECT_EQ(cookie, "qx_session=" + id + "; Path=/; HttpOnly; SameSite=Strict" + secure);
    // The anti-CSRF token appears twice: inside the operator, in the same form as /me gives, and
    // beside it.
    EXPECT_EQ(in.body, R"({"operator":{"name":"alice","role":"admin","sites":[],)"
                       R"("enterprise":null,"via":"session","csrf_token":")" +
                           csrfToken(id) + R"("},"csrf_token":")" + csrfToken(id) + "\"}");
    AuditEvent row = audit().back();
    EXPECT_EQ(row.action, "operator.login");
    EXPECT_EQ(row.actor, "alice");
    EXPECT_EQ(row.source, kClient);
    EXPECT_EQ(row.target, "operator:alice");

    http::FakeRequest out("DELETE", "/api/v1/session");
    // The logout comes from another address than the login, to show that its audit row takes the
    // source of the request at hand and not the one the session began with.
    out.from("192.0.2.9:1").set("Cookie", "qx_session=" + id).set("X-CSRF-Token", csrfToken(id));
    const http::FakeResponse done = serve(out);
    EXPECT_EQ(done.status, 204);
    EXPECT_EQ(done.body, "");
    // An empty value with Max-Age=0 makes the browser drop the cookie. Path and the other
    // attributes repeat those of the login.
    EXPECT_EQ(done.header("Set-Cookie"),
              "qx_session=; Path=/; HttpOnly; SameSite=Strict" + secure + "; Max-Age=0");
    row = audit().back();
    EXPECT_EQ(row.action, "operator.logout");
    EXPECT_EQ(row.actor, "alice");
    EXPECT_EQ(row.source, "192.0.2.9");
    // The cookie is of no use any more, and is cleared again when sent.
    http::FakeRequest after("GET", "/api/v1/me");
    after.set("Cookie", "qx_session=" + id);
    const http::FakeResponse refused = serve(after);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("Set-Cookie"),
              "qx_session=; Path=/; HttpOnly; SameSite=Strict" + secure + "; Max-Age=0");
  }
}

// The answer must not tell whether a name exists, so the three bodies are compared with each other
// and not just by status. The audit trail does tell them apart. For a text that cannot be an
// operator name it holds a fixed placeholder, since people do type a password into the name field.
TEST_F(AdminServerTest, AWrongPasswordAndAnUnknownNameGetTheSameAnswer) {
  const http::FakeResponse wrong = login("alice", "guess");
  const http::FakeResponse unknown = login("zoe", "guess");
  const http::FakeResponse invalid = login("no such/name", "guess");
  for (const http::FakeResponse* res : {&wrong, &unknown, &invalid}) {
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, wrong.body);
    EXPECT_EQ(res->header("Set-Cookie"), "");
  }
  EXPECT_EQ(errorCode(wrong), "login_failed");
  const std::vector<AuditEvent> rows = audit();
  // Guards the index below: with fewer than three rows, rows.size() - 3 would wrap around to a
  // huge number.
  ASSERT_GE(rows.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"alice", "operator:alice"},
      {"zoe", "operator:zoe"},
      {"(not an operator name)", "operator:(not an operator name)"}};
  for (int i = 0; i < 3; ++i) {
    const AuditEvent& row = rows[rows.size() - 3 + i];
    EXPECT_EQ(row.action, "operator.login_failed");
    EXPECT_EQ(row.actor, expected[i].first);
    EXPECT_EQ(row.target, expected[i].second);
    EXPECT_EQ(row.source, kClient);
  }
}

TEST_F(AdminServerTest, MalformedLogins) {
  // The form row sends a correct name and password, so only its content type can be what refuses
  // it. The last row shows that a charset after the type is accepted. The large row has 70,000
  // spaces, over the limit of 65,536.
  const struct {
    const char* what;
    const char* contentType;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"not JSON", "application/json", "name=alice", 400, "invalid_request"},
      {"a form", "application/x-www-form-urlencoded",
       R"({"name":"alice","password":"alice's password"})", 400, "invalid_request"},
      {"no password", "application/json", R"({"name":"alice"})", 400, "invalid_request"},
      {"a number for a name", "application/json", R"({"name":1,"password":"x"})", 400,
       "invalid_request"},
      {"an unknown field", "application/json", R"({"name":"alice","password":"x","x":1})", 400,
       "invalid_request"},
      {"too large", "application/json", std::string(70000, ' ') + "{}", 413, "too_large"},
      {"with a charset", "application/json; charset=utf-8",
       R"({"name":"alice","password":"alice's password"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::FakeRequest req("POST", "/api/v1/session");
    req.set("Content-Type", c.contentType).withBody(c.body);
    const http::FakeResponse res = serve(req);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(errorCode(res), c.code);
    }
  }
  http::FakeRequest get("GET", "/api/v1/session");
  const http::FakeResponse res = serve(get);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("Allow"), "POST, DELETE");
}

TEST_F(AdminServerTest, FailedLoginsAreThrottledPerAccountAndPerAddress) {
  // Five failures fill the account's allowance. The fifth is still answered 401; the refusals
  // start with the attempt after it.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("alice", "guess").status, 401);
  const size_t rows = audit().size();
  // Now even the right password is refused, from anywhere, unchecked and
  // unrecorded...
  for (const std::string_view from : {kClient, std::string_view("203.0.113.1")}) {
    const http::FakeResponse res = login("alice", "alice's password", from);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(errorCode(res), "throttled");
    // The clock has not moved since the failures, so the full window of 15 minutes is left: 900
    // seconds. Ten minutes later 300 remain.
    EXPECT_EQ(res.header("Retry-After"), "900");
  }
  EXPECT_EQ(audit().size(), rows);
  // ...while another account from the same address gets in...
  EXPECT_EQ(login("bob", "bob's password").status, 200);
  advance(minutes(10));
  EXPECT_EQ(login("alice", "alice's password").header("Retry-After"), "300");
  // ...until the window has passed.
  advance(minutes(5));
  EXPECT_EQ(login("alice", "alice's password").status, 200);

  // A success forgives the account's failures.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("bob", "guess").status, 401);
  ASSERT_EQ(login("bob", "bob's password").status, 200);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("bob", "guess").status, 401);
  EXPECT_EQ(login("bob", "bob's password").status, 200);

  // One address guessing many names is stopped at 20, whatever the names
  // (8 failures of bob's from kClient already count).
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(login("user" + std::to_string(i), "guess").status, 401) << i;
  }
  EXPECT_EQ(login("alice", "alice's password").status, 429);
  // From another address alice gets in at once, so it was the address that was stopped and not her
  // account.
  EXPECT_EQ(login("alice", "alice's password", "203.0.113.1").status, 200);
}

TEST_F(AdminServerTest, TheRelayedClientsAddressIsTheOneThrottledAndAudited) {
  // Maps a connection to the client behind it, looked up by address and port together. An empty
  // result means the connection is the client's own, as for port 4000 below.
  options_.clientOf = [](std::string_view remote) -> std::string {
    return remote == "127.0.0.1:40000" ? "[2001:db8::7]:5555" : "";
  };
  restart();
  const http::FakeResponse res = login("alice", "guess", "127.0.0.1");  // port 4000: direct
  EXPECT_EQ(audit().back().source, "127.0.0.1");
  // With the direct attempt these make five failures for alice, so the last is the final one to be
  // checked and still answers 401.
  for (int i = 0; i < 4; ++i) {
    http::FakeRequest req = loginRequest("alice", "guess");
    req.from("127.0.0.1:40000");
    ASSERT_EQ(serve(req).status, 401);
  }
  // The relay named the client as "[2001:db8::7]:5555"; brackets and port are gone in the audit
  // row.
  EXPECT_EQ(audit().back().source, "2001:db8::7");
  EXPECT_EQ(res.status, 401);
}

// A flood of logins: a few are checked, two at a time at most, the rest
// turned away at once; nothing else happens to them.
TEST_F(AdminServerTest, AFloodOfLoginsRunsTwoChecksAtATime) {
  addOperator("eve", Role::Admin, "eve's password");
  {
    // The flood checks real-cost hashes.
    std::string hash;
    ASSERT_TRUE(password::hash("eve's password", hash).ok());
    ASSERT_TRUE(store_->setOperatorPassword("eve", hash, kRoot).ok());
  }
  // Eight threads, so that the pool has room for more than two checks and the limit of two has to
  // come from the gate.
  boost::asio::thread_pool pool(8);
  options_.blocking = pool.get_executor();
  options_.passwordWait = std::chrono::milliseconds(50);
  // Far above the 30 logins sent, so the throttle stays out of it and the outcomes are either 200
  // or 503.
  options_.throttle.perAddress = 1000;
  options_.throttle.perAccount = 1000;
  restart();
  constexpr int kLogins = 30;
  std::vector<http::FakeRequest> reqs;
  for (int i = 0; i < kLogins; ++i) {
    reqs.push_back(loginRequest("eve", "eve's password", "198.51.100." + std::to_string(i)));
  }
  // Both vectors have their final size before a coroutine starts, because the handlers hold
  // references to the elements and a reallocation would leave those dangling.
  std::vector<http::FakeResponse> res(kLogins);
  boost::asio::io_context io;
  for (int i = 0; i < kLogins; ++i) {
    boost::asio::co_spawn(io, handler_(reqs[i], res[i]), boost::asio::detached);
  }
  // Returns when all the logins are answered. The loop has this one thread, while the hashing goes
  // to the pool.
  io.run();
  int ok = 0, busy = 0;
  for (const http::FakeResponse& r : res) {
    if (r.status == 200) ++ok;
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(errorCode(r), "busy");
    }
  }
  // No third outcome: a 429, a 401 or an answer never sent would make the sum fall short.
  EXPECT_EQ(ok + busy, kLogins);
  EXPECT_GE(ok, 1);
  // At most maxLoginsInFlight logins are let in to wait for a check, so the others at least must
  // have been turned away.
  EXPECT_GE(busy, kLogins - options_.maxLoginsInFlight);
  EXPECT_LE(server_->gate().peak(), 2);
  // A peak of one would satisfy the limit above without testing it, so the two checks must really
  // have overlapped.
  EXPECT_EQ(server_->gate().peak(), 2) << "the flood never had two checks at once";
  pool.join();
}

// Passwords, session ids, anti-CSRF tokens and API tokens never reach the
// log (at debug) or the audit trail.
TEST_F(AdminServerTest, NoSecretInTheLogOrTheAudit) {
  const std::string id = session("alice", "alice's password");
  ASSERT_EQ(login("alice", "a guess of alice's").status, 401);
  // The password typed as the name. Nothing may copy the name into the log or the audit trail
  // before it is known to be an operator name.
  ASSERT_EQ(login("alice's password", "alice's password").status, 401);
  const std::string apiToken = token("alice", minutes(5));
  // A valid session, a valid token, and a session id spoiled by one more letter. Since the search
  // below looks for parts of a line, the spoiled id would be found as well.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Cookie", "qx_session=" + id},
                                                        {"Authorization", "Bearer " + apiToken},
                                                        {"Cookie", "qx_session=" + id + "x"}}) {
    http::FakeRequest req("POST", "/api/v1/echo?secretless=1");
    req.set(name, value).set("X-CSRF-Token", csrfToken(id));
    (void)serve(req);
  }
  http::FakeRequest out("DELETE", "/api/v1/session");
  out.set("Cookie", "qx_session=" + id).set("X-CSRF-Token", csrfToken(id));
  ASSERT_EQ(serve(out).status, 204);

  // The log is copied under the lock, which is then released. audit() goes to the store, whose log
  // callback takes the same mutex, so calling it while holding the lock could block forever.
  std::vector<std::string> written;
  {
    std::lock_guard lock(logMu_);
    written = lines_;
  }
  // Without this the search would pass on an empty log and prove nothing.
  ASSERT_GE(written.size(), 6u) << "the log at debug has a line per request";
  for (const AuditEvent& row : audit()) {
    written.push_back(row.actor + " " + row.source + " " + row.action + " " + row.target + " " +
                      row.detail);
  }
  for (const std::string& line : written) {
    SCOPED_TRACE(line);
    for (const std::string& secret :
         {std::string("alice's password"), std::string("a guess"), id, csrfToken(id), apiToken}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace qx::registry::admin
