// serve -admin-listen as a process: where it may listen without TLS, a
// login over plain http on loopback, and over https the client's own
// address in the audit trail although the TLS front relays its bytes.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <string>
#include <vector>

#include "internal/platform/http/client.h"
#include "internal/registry/testing/support.h"
#include "tests/testing/registry_process.h"

namespace qx::registry {
namespace {

using namespace process;

TEST(RegistryAdminProcess, WithoutTLSOnlyALoopbackAddress) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const struct {
    const char* address;
    bool starts;
  } cases[] = {
      {"0.0.0.0:0", false}, {":0", false},         {"192.0.2.1:0", false}, {"[::]:0", false},
      {"", false},          {"127.0.0.1:0", true}, {"127.0.0.2:0", true},  {"localhost:0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ChildProcess p = registry(
        {"serve", "-db", db, "-listen", "127.0.0.1:0", "-admin-listen", c.address}, keyEnv());
    if (!c.starts) {
      EXPECT_EQ(p.wait(kHang), 2);
      EXPECT_NE(p.err().find("-admin-listen"), std::string::npos) << p.err();
      if (*c.address != 0) EXPECT_NE(p.err().find("-tls-cert"), std::string::npos) << p.err();
      EXPECT_EQ(p.err().find("event=listening"), std::string::npos) << p.err();
      continue;
    }
    EXPECT_GT(adminListeningPort(p), 0) << p.err();
    EXPECT_NE(p.err().find("scheme=http"), std::string::npos) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(kHang), 0) << p.err();
  }
}

TEST(RegistryAdminProcess, LogsInOverPlainHTTPOnLoopback) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string pw = addOperator(db, "alice");
  ASSERT_FALSE(pw.empty());
  ChildProcess server = registry(
      {"serve", "-db", db, "-listen", "127.0.0.1:0", "-admin-listen", "127.0.0.1:0"}, keyEnv());
  const int port = adminListeningPort(server);
  ASSERT_GT(port, 0) << server.err();

  const HTTPReply in = exchange(port, "POST", "/api/v1/session", {"Content-Type: application/json"},
                                loginBody("alice", pw));
  ASSERT_EQ(in.status, 200) << in.body;
  const size_t at = in.headers.find("Set-Cookie: qx_session=");
  ASSERT_NE(at, std::string::npos) << in.headers;
  const std::string cookie = in.headers.substr(at + 12, in.headers.find('\r', at) - at - 12);
  EXPECT_EQ(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
  const std::string session = sessionCookieOf(in);
  EXPECT_EQ(cookie.substr(0, cookie.find(';')), session);

  const HTTPReply me = exchange(port, "GET", "/api/v1/me", {"Cookie: " + session}, "");
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"name\":\"alice\""), std::string::npos) << me.body;
  EXPECT_EQ(exchange(port, "GET", "/api/v1/me", {}, "").status, 401);
  // The routes behind the transport answer the session's caller.
  const HTTPReply fleet = exchange(port, "GET", "/api/v1/fleet", {"Cookie: " + session}, "");
  EXPECT_EQ(fleet.status, 200) << fleet.body;
  EXPECT_EQ(exchange(port, "GET", "/api/v1/fleet", {}, "").status, 401);
  // The description is there for anyone.
  const HTTPReply doc = exchange(port, "GET", "/api/v1/openapi.json", {}, "");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body.rfind("{\n  \"openapi\": \"3.1", 0), 0u) << doc.body.substr(0, 100);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

TEST(RegistryAdminProcess, OverHTTPSTheAuditNamesTheRealClient) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  const std::string db = dir.file("r.db");
  const std::string pw = addOperator(db, "alice");
  ASSERT_FALSE(pw.empty());
  ChildProcess server =
      registry({"serve", "-db", db, "-listen", "127.0.0.1:0", "-admin-listen", "127.0.0.1:0",
                "-tls-cert", dir.file("server.pem"), "-tls-key", dir.file("server.key")},
               keyEnv());
  const int port = adminListeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  EXPECT_NE(server.err().find("event=admin_listening addr=127.0.0.1:" + std::to_string(port) +
                              " scheme=https"),
            std::string::npos)
      << server.err();

  // From 127.0.0.2: the front's own connection to the server behind it is
  // from 127.0.0.1.
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.load_verify_file(dir.file("ca.pem"));
  tls.set_verify_mode(boost::asio::ssl::verify_peer);
  http::BlockingClient client;
  const boost::asio::ip::tcp::endpoint only[] = {
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}};
  ASSERT_FALSE(client.Connect(only, boost::asio::ip::make_address("127.0.0.2"), {}));
  ASSERT_TRUE(client.StartTls(tls, "127.0.0.1", true));
  ASSERT_FALSE(client.Handshake());
  const http::ClientHeader headers[] = {{"Host", "registry"}, {"Content-Type", "application/json"}};
  for (const std::string& attempt : {std::string("wrong"), pw}) {
    const std::string body = loginBody("alice", attempt);
    ASSERT_FALSE(client.Send({boost::beast::http::verb::post, "/api/v1/session", headers, body}));
    http::ClientResponse res;
    ASSERT_FALSE(client.Read(1 << 20, res));
    EXPECT_EQ(res.status, attempt == pw ? 200u : 401u) << res.body;
  }
  client.Close();

  const Outcome audit = command({"audit", "list", "-db", db, "-json"});
  ASSERT_EQ(audit.status, 0) << audit.err;
  for (const char* action : {"operator.login_failed", "operator.login"}) {
    const size_t at = audit.out.find(std::string("\"action\":\"") + action + "\"");
    ASSERT_NE(at, std::string::npos) << audit.out;
    const size_t row = audit.out.rfind('{', at);
    const std::string line = audit.out.substr(row, audit.out.find('}', at) - row);
    EXPECT_NE(line.find("\"source\":\"127.0.0.2\""), std::string::npos) << line;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

}  // namespace
}  // namespace qx::registry
