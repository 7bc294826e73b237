// The quorix-registry program as a process: start-up refusals, a clean stop
// on SIGTERM, and no acknowledged sample lost when the process is killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/quorix-registry/inputs.h"
#include "cmd/quorix-registry/testing.h"
#include "internal/connecthub/devices/registry_http.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/json/json.h"
#include "tests/support/child_process.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "process-test-key-0123456789";

using qx::test::ChildProcess;

// Generous bound on every wait; reached only when something hangs.
constexpr auto kHang = 60s;

// The registry program with args and exactly the environment env; its
// standard output and error are captured.
ChildProcess registry(const std::vector<std::string>& args, std::vector<std::string> env) {
  ChildProcess::Options o;
  o.env = std::move(env);
  return ChildProcess(QX_REGISTRY_BINARY, args, std::move(o));
}

// The port of its "listening on 127.0.0.1:PORT" line; 0 when none came.
int listeningPort(ChildProcess& p) {
  const std::string line = p.awaitErrLine("listening on ", 30s);
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

std::vector<std::string> keyEnv() { return {std::string("QUORIX_REGISTRY_KEY=") + kKey}; }

std::string bearer() { return std::string("Authorization: Bearer ") + kKey; }

// Runs an administration command to its end.
std::string admin(std::vector<std::string> args, int* status = nullptr) {
  ChildProcess p = registry(args, {});
  const int st = p.wait(kHang);
  if (status != nullptr) *status = st;
  return p.out();
}

std::string newCode(const std::string& db) {
  const std::string out = admin({"code", "create", "-db", db, "-json"});
  const size_t at = out.find("\"code\":\"");
  return at == std::string::npos ? "" : out.substr(at + 8, 43);
}

std::string enrollBody(const std::string& code, const std::string& id) {
  EnrollInput in;
  in.AWGPublicKey = base64::encodeStd(std::string(32, 'a'));
  in.Code = code;
  in.DeviceID = id;
  in.Name = id;
  in.Pools = {0};
  in.PublicKey = base64::encodeStd(std::string(32, 'p'));
  in.RequestID = "req-" + id;
  std::string body;
  (void)json::encode(in, body);
  return body;
}

TEST(RegistryProcess, AcknowledgedSamplesSurviveAKill) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string code = newCode(db);
  ASSERT_EQ(code.size(), 43u);

  constexpr int kSamples = 20;
  {
    ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
    const int port = listeningPort(server);
    ASSERT_GT(port, 0) << server.err();
    HTTPReply r = exchange(port, "POST", "/quorix/internal/bpi/enroll", {bearer()},
                           enrollBody(code, "dev-k"));
    ASSERT_EQ(r.status, 200) << r.body;
    for (int seq = 1; seq <= kSamples; ++seq) {
      const std::string body = R"({"device_id":"dev-k","sample":{"sequence":)" + std::to_string(seq) +
                               R"(,"at":"2024-05-01T10:00:00.12+02:00","miners":[]}})";
      r = exchange(port, "POST", "/quorix/internal/bpi/sample", {bearer()}, body);
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(r.body, "{\"data\":{\"sequence\":" + std::to_string(seq) + "}}\n");
    }
    // Killed right after the last answer: no chance to flush or checkpoint.
    server.signal(SIGKILL);
    EXPECT_EQ(server.wait(kHang), 128 + SIGKILL);
  }

  // The restarted service opens the database as the kill left it.
  ChildProcess again = registry({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
  ASSERT_GT(listeningPort(again), 0) << again.err();
  int status = -1;
  const std::string shown = admin({"samples", "show", "dev-k", "-db", db, "-json", "-n", "100"}, &status);
  ASSERT_EQ(status, 0);
  for (int seq = 1; seq <= kSamples; ++seq) {
    EXPECT_NE(shown.find("\"sample\":{\"sequence\":" + std::to_string(seq) +
                         ",\"at\":\"2024-05-01T10:00:00.12+02:00\""),
              std::string::npos)
        << "sequence " << seq << " lost";
  }
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(kHang), 0) << again.err();
}

TEST(RegistryProcess, RefusesToStartWithoutAUsableKey) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string shortKey = dir.file("short.key");
  std::ofstream(shortKey) << "0123456789\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      {"no key at all", {"serve", "-db", db}, {}, "no key"},
      {"empty variable", {"serve", "-db", db}, {"QUORIX_REGISTRY_KEY="}, "no key"},
      {"short key", {"serve", "-db", db, "-key-file", shortKey}, keyEnv(), "at least 16 bytes"},
      {"missing key file", {"serve", "-db", db, "-key-file", dir.file("none")}, keyEnv(),
       "cannot read the key file"},
  };
  for (const auto& c : cases) {
    ChildProcess p = registry(c.args, c.env);
    EXPECT_EQ(p.wait(kHang), 1) << c.name;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << c.name << ": " << p.err();
  }
  EXPECT_FALSE(std::filesystem::exists(db));  // refused before touching the database
}

TEST(RegistryProcess, KeyFileServesAndSigtermStopsCleanly) {
  TempDir dir;
  const std::string keyFile = dir.file("key");
  std::ofstream(keyFile) << kKey << "\r\n";  // line ends are not part of the key
  ChildProcess server =
      registry({"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-key-file", keyFile}, {});
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  HTTPReply r = exchange(port, "POST", "/quorix/internal/bpi/peers", {bearer()}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":[]}\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

TEST(RegistryProcess, ListenFailureAndUsage) {
  TempDir dir;
  ChildProcess first = registry({"serve", "-db", dir.file("a.db"), "-listen", "127.0.0.1:0"}, keyEnv());
  const int port = listeningPort(first);
  ASSERT_GT(port, 0);
  ChildProcess second =
      registry({"serve", "-db", dir.file("b.db"), "-listen", "127.0.0.1:" + std::to_string(port)},
               keyEnv());
  EXPECT_EQ(second.wait(kHang), 1);
  EXPECT_NE(second.err().find("address already in use"), std::string::npos) << second.err();

  int status = -1;
  EXPECT_NE(admin({"-h"}, &status).find("usage:"), std::string::npos);
  EXPECT_EQ(status, 0);
  admin({"serve", "-db", dir.file("c.db"), "-port", "1"}, &status);
  EXPECT_EQ(status, 2);
}

// A private CA and a certificate for 127.0.0.1 signed by it, made with the
// openssl command in dir: ca.pem, server.pem, server.key. False on failure.
bool makeCertificates(const TempDir& dir) {
  const std::string d = dir.file("");
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj '/CN=test CA' -keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=registry' "
      "-keyout server.key -out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
      "-extfile ext.cnf -out server.pem";
  return std::system((script + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(RegistryProcess, ServesHTTPSAndKeepsConnectionsAlive) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  ChildProcess server = registry({"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-tls-cert",
                                  dir.file("server.pem"), "-tls-key", dir.file("server.key")},
                                 keyEnv());
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  EXPECT_NE(server.err().find("(https)"), std::string::npos) << server.err();
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  // The hub's client trusts the private CA, and only with it.
  {
    devices::ClientSettings trusting;
    trusting.CAFile = dir.file("ca.pem");
    trusting.Connections = 2;
    devices::RegistryHTTP shared(url, kKey, trusting);
    devices::RegistryHTTP untrusting(url, kKey);
    for (auto* reg : {&shared, &shared, &untrusting}) {
      boost::asio::io_context io;
      Error result("unfinished");
      boost::asio::co_spawn(io, reg->Call({}, "peers", "{}", nullptr),
                            [&](std::exception_ptr, Error e) { result = std::move(e); });
      io.run_for(30s);
      EXPECT_EQ(result, reg == &untrusting ? Error("CONNECT_REGISTRY_UNAVAILABLE") : Error())
          << result.text();
    }
  }

  // Three requests, one after another, on one TLS connection.
  {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.load_verify_file(dir.file("ca.pem"));
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, tls);
    stream.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream.handshake(boost::asio::ssl::stream_base::client);
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 3; ++i) {
      http::request<http::string_body> req{http::verb::post, "/quorix/internal/bpi/peers", 11};
      req.set(http::field::host, "registry");
      req.set(http::field::authorization, std::string("Bearer ") + kKey);
      req.body() = "{}";
      req.prepare_payload();
      http::write(stream, req);
      http::response<http::string_body> res;
      http::read(stream, buf, res);
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res.body(), "{\"data\":[]}\n");
      EXPECT_TRUE(res.keep_alive());
    }
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

TEST(RegistryProcess, HTTPSStartUpRefusals) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  std::ofstream(dir.file("junk.pem")) << "not a certificate\n";
  const std::string db = dir.file("r.db");
  const struct {
    const char* name;
    std::vector<std::string> tlsArgs;
    int status;
    const char* message;
  } cases[] = {
      {"certificate without key", {"-tls-cert", dir.file("server.pem")}, 2, "go together"},
      {"key without certificate", {"-tls-key", dir.file("server.key")}, 2, "go together"},
      {"unreadable certificate", {"-tls-cert", dir.file("none.pem"), "-tls-key", dir.file("server.key")},
       1, "cannot use the certificate file"},
      {"not a certificate", {"-tls-cert", dir.file("junk.pem"), "-tls-key", dir.file("server.key")},
       1, "cannot use the certificate file"},
      {"the CA's key for the server's certificate",
       {"-tls-cert", dir.file("server.pem"), "-tls-key", dir.file("ca.key")}, 1,
       "cannot use the key file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"serve", "-db", db, "-listen", "127.0.0.1:0"};
    args.insert(args.end(), c.tlsArgs.begin(), c.tlsArgs.end());
    ChildProcess p = registry(args, keyEnv());
    EXPECT_EQ(p.wait(kHang), c.status) << c.name;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << c.name << ": " << p.err();
  }
}

}  // namespace
}  // namespace qx::registry
