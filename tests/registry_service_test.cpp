// The quorix-registry program as a process: start-up refusals, a clean stop
// on SIGTERM, and no acknowledged sample lost when the process is killed
// (on SQLite; registry_postgres_test runs the same on PostgreSQL).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/metrics/testing/exposition.h"
#include "internal/registry/testing/support.h"
#include "tests/testing/registry_process.h"

namespace qx::registry {
namespace {

using namespace process;

// Runs the registry binary as a child process and judges it from outside, by exit status, standard
// error and HTTP answers. A test that expects service starts the program on port 0, reads the
// chosen port back from its output, sends requests, then sends SIGTERM and expects status 0. A
// test that expects a refusal goes straight to the wait, where 1 means a failed start and 2 a bad
// command line, and then looks for the message in standard error. Databases, keys and certificates
// live in a temporary directory per test, so tests share no state.
TEST(RegistryProcess, AcknowledgedSamplesSurviveAKill) {
  TempDir dir;
  // A fatal assertion inside the helper returns only from the helper, so code added after this
  // call would still run on failure.
  acknowledgedSamplesSurviveAKill(dir.file("r.db"));
}

// Every case must end by itself with status 1. The two file cases also pass a good key in the
// environment, so they show that a bad -key-file is an error and is not rescued by the variable.
TEST(RegistryProcess, RefusesToStartWithoutAUsableKey) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string shortKey = dir.file("short.key");
  // Ten characters, eleven with the line end: below the 16 byte minimum whichever way they are
  // counted.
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
      {"missing key file",
       {"serve", "-db", db, "-key-file", dir.file("none")},
       keyEnv(),
       "cannot read the key file"},
  };
  for (const auto& c : cases) {
    ChildProcess p = registry(c.args, c.env);
    EXPECT_EQ(p.wait(kHang), 1) << c.name;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << c.name << ": " << p.err();
  }
  EXPECT_FALSE(std::filesystem::exists(db));  // refused before touching the database
}

TEST(RegistryProcess, WarnsAboutAKeyFileOthersCanRead) {
  TempDir dir;
  const std::string keyFile = dir.file("key");
  std::ofstream(keyFile) << kKey << "\n";
  // The expected warning follows from the group and other bits: 0644 & 077 is 044 and 0640 & 077
  // is 040, so both warn, while 0600 and 0400 give 0 and must stay silent.
  for (const mode_t mode : {0644, 0640, 0600, 0400}) {
    // Set explicitly, as the mode of the newly written file depends on the umask of whoever runs
    // the tests.
    ASSERT_EQ(chmod(keyFile.c_str(), mode), 0);
    // The environment is empty, so the key can come only from the file. All four rounds use the
    // same r.db, one server after another.
    ChildProcess server = registry(
        {"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-key-file", keyFile}, {});
    ASSERT_GT(listeningPort(server), 0) << server.err();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(kHang), 0) << server.err();
    // Looked for only after the exit, so a missing warning was never written rather than merely
    // late.
    const bool warned = server.err().find("level=warn event=key_file_readable path=" + keyFile) !=
                        std::string::npos;
    // Comparing for equality checks both directions: a warning on a private file fails just as a
    // missing one does.
    EXPECT_EQ(warned, (mode & 077) != 0) << std::oct << mode << ": " << server.err();
  }
}

// A database that is damaged is refused before listening, in one line.
TEST(RegistryProcess, RefusesToStartOnADamagedDatabase) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(newCode(db).size(), 43u);  // a few pages
  {
    // Opening with both in and out keeps the existing content; out alone would truncate the
    // database to nothing. The enclosing block closes the stream, so the junk is in the file
    // before the server opens it.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);  // the second page, where the first table's tree starts
    // The first page, with SQLite's file header, stays intact, so the file still looks like a
    // database. The junk covers the start of the second page, where SQLite keeps the page type,
    // and 0xa5 is not a valid one.
    const std::string junk(512, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
  EXPECT_EQ(server.wait(kHang), 1);
  const std::string err = server.err();
  // A single line end means that the refusal is all the program wrote: no listening line before it
  // and no second error after it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("level=error event=start_failed error=\"" + db + ": the database is damaged"),
            std::string::npos)
      << err;
}

TEST(RegistryProcess, KeyFileServesAndSigtermStopsCleanly) {
  TempDir dir;
  const std::string keyFile = dir.file("key");
  std::ofstream(keyFile) << kKey << "\r\n";  // line ends are not part of the key
  ChildProcess server = registry(
      {"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-key-file", keyFile}, {});
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  // The bearer token holds the key without CR or LF, so a 200 shows that both were stripped from
  // the file's content. No device is enrolled, hence the empty list.
  HTTPReply r = exchange(port, "POST", "/quorix/internal/bpi/peers", {bearer()}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":[]}\n");
  server.signal(SIGTERM);
  // SIGTERM's default action would end the process without an exit status, so 0 means that the
  // program handled the signal and shut down by itself.
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

// With -metrics-listen the registry counts its actions by result, its
// enrollments, stored samples and store calls, and serves them on GET /metrics.
TEST(RegistryProcess, MetricsCountWhatTheServiceDid) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string code = newCode(db);
  ASSERT_EQ(code.size(), 43u);
  // Picked before the start because listeningPort below gives the service's port, and the test
  // needs to know the metrics port too.
  const int metricsPort = http::test::freePort();
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0", "-metrics-listen",
                                  "127.0.0.1:" + std::to_string(metricsPort)},
                                 keyEnv());
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  const std::string action = "/quorix/internal/bpi/";
  // From here to the scrape each request is part of the exact counts expected below; adding or
  // removing one means changing those numbers.
  EXPECT_EQ(exchange(port, "POST", action + "enroll", {bearer()}, enrollBody(code, "dev-m")).status,
            200);
  for (int seq = 1; seq <= 2; ++seq) {
    const std::string body = R"({"device_id":"dev-m","sample":{"sequence":)" + std::to_string(seq) +
                             R"(,"at":"2024-05-01T10:00:00Z","miners":[]}})";
    EXPECT_EQ(exchange(port, "POST", action + "sample", {bearer()}, body).status, 200);
  }
  // A refused lookup is counted too, with its error code as the result label.
  EXPECT_EQ(
      exchange(port, "POST", action + "device", {bearer()}, R"({"device_id":"nobody"})").status,
      404);
  // The wrong key is refused before the store is asked, yet the request still counts under the
  // action it named.
  EXPECT_EQ(exchange(port, "POST", action + "device", {"Authorization: Bearer wrong"}, "{}").status,
            401);
  // An unknown action is counted as "other", so a caller cannot create new label values by
  // inventing paths.
  EXPECT_EQ(exchange(port, "POST", action + "nothing", {bearer()}, "{}").status, 404);

  const HTTPReply r = exchange(metricsPort, "GET", "/metrics", {}, "");
  ASSERT_EQ(r.status, 200) << server.err();
  EXPECT_NE(r.headers.find("text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << r.headers;
  // The totals follow from the six requests above. Status 200 comes from one enroll and two
  // samples, 3 in all; status 404 from the unknown device and the unknown action, 2 in all. The
  // device action was timed twice, once for the 404 and once for the 401, and never ended in "ok".
  metrics::expectSeries(
      r.body,
      {
          {"quorix_registry_actions_total{action=\"enroll\",result=\"ok\"}", 1},
          {"quorix_registry_actions_total{action=\"sample\",result=\"ok\"}", 2},
          {"quorix_registry_actions_total{action=\"device\",result=\"CONNECT_DEVICE_NOT_FOUND\"}",
           1},
          {"quorix_registry_actions_total{action=\"device\",result=\"CONNECT_REGISTRY_"
           "UNAUTHORIZED\"}",
           1},
          {"quorix_registry_actions_total{action=\"other\",result=\"CONNECT_REGISTRY_ACTION_"
           "UNKNOWN\"}",
           1},
          {"quorix_registry_actions_total{action=\"device\",result=\"ok\"}", 0},
          {"quorix_registry_action_duration_seconds_count{action=\"device\"}", 2},
          {"quorix_registry_enrollments_total", 1},
          {"quorix_registry_samples_stored_total", 2},
          // enroll, two samples and the device lookup; the refused requests
          // never reach the store.
          {"quorix_registry_database_duration_seconds_count", 4},
          {"quorix_registry_http_requests_total{listener=\"registry\",status=\"200\"}", 3},
          {"quorix_registry_http_requests_total{listener=\"registry\",status=\"404\"}", 2},
      });
  // These values differ from run to run, so only their presence is checked.
  const auto m = metrics::parseExposition(r.body);
  for (const char* present : {"process_cpu_seconds_total", "process_open_fds"})
    EXPECT_TRUE(m.count(present)) << present;
  // The leading line end ties the match to the start of a line, so a "# HELP" or "# TYPE" line
  // naming the metric does not satisfy it.
  EXPECT_NE(r.body.find("\nquorix_registry_build_info{version=\""), std::string::npos);
  // Sent after the scrape, so these refused requests cannot disturb the counts in r.body.
  EXPECT_EQ(exchange(metricsPort, "GET", "/other", {}, "").status, 404);
  EXPECT_EQ(exchange(metricsPort, "POST", "/metrics", {}, "").status, 405);
  // The metrics are not served on the service's own port.
  EXPECT_EQ(exchange(port, "GET", "/metrics", {bearer()}, "").status, 404);

  EXPECT_EQ(metrics::promtoolVerdict(r.body), "");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

TEST(RegistryProcess, MetricsAddressInUseEndsTheStart) {
  TempDir dir;
  ChildProcess first =
      registry({"serve", "-db", dir.file("a.db"), "-listen", "127.0.0.1:0"}, keyEnv());
  const int port = listeningPort(first);
  ASSERT_GT(port, 0);
  // The second process has its own database and lets the system pick its service port, so the
  // metrics address is the only one that can collide. Failing to bind it ends the whole program
  // instead of leaving it to serve without metrics.
  ChildProcess second = registry({"serve", "-db", dir.file("b.db"), "-listen", "127.0.0.1:0",
                                  "-metrics-listen", "127.0.0.1:" + std::to_string(port)},
                                 keyEnv());
  EXPECT_EQ(second.wait(kHang), 1);
  EXPECT_NE(second.err().find("address already in use"), std::string::npos) << second.err();
}

TEST(RegistryProcess, ListenFailureAndUsage) {
  TempDir dir;
  ChildProcess first =
      registry({"serve", "-db", dir.file("a.db"), "-listen", "127.0.0.1:0"}, keyEnv());
  const int port = listeningPort(first);
  ASSERT_GT(port, 0);
  // A database of its own leaves the occupied port as the only thing the two processes contend
  // for.
  ChildProcess second = registry(
      {"serve", "-db", dir.file("b.db"), "-listen", "127.0.0.1:" + std::to_string(port)}, keyEnv());
  EXPECT_EQ(second.wait(kHang), 1);
  EXPECT_NE(second.err().find("address already in use"), std::string::npos) << second.err();

  int status = -1;
  // admin returns standard output, so this also checks that requested help goes there and not to
  // standard error.
  EXPECT_NE(admin({"-h"}, &status).find("usage:"), std::string::npos);
  EXPECT_EQ(status, 0);
  // An option that serve does not know is a usage error, status 2, unlike the failed bind above
  // with 1.
  admin({"serve", "-db", dir.file("c.db"), "-port", "1"}, &status);
  EXPECT_EQ(status, 2);
  // The first element spells out its type because a bare braced list gives the compiler nothing to
  // deduce the element type from.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-log-format", "xml"}, {"-log-level", "verbose"}}) {
    std::vector<std::string> args = {"serve", "-db", dir.file("c.db"), "-listen", "127.0.0.1:0"};
    args.insert(args.end(), bad.begin(), bad.end());
    const Outcome o = command(args, keyEnv());
    EXPECT_EQ(o.status, 2) << bad[0];
    // The message must repeat both option and value, for example: invalid -log-format "xml".
    EXPECT_NE(o.err.find("quorix-registry: invalid " + bad[0] + " \"" + bad[1] + "\""),
              std::string::npos)
        << o.err;
  }
  // All three bad command lines named c.db; its absence shows that arguments are checked before a
  // database is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("c.db")));
}

TEST(RegistryProcess, ServesHTTPSAndKeepsConnectionsAlive) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  ChildProcess server =
      registry({"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-tls-cert",
                dir.file("server.pem"), "-tls-key", dir.file("server.key")},
               keyEnv());
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  EXPECT_NE(server.err().find(" scheme=https"), std::string::npos) << server.err();
  const std::string url = "https://127.0.0.1:" + std::to_string(port);

  // The hub's client trusts the private CA, and only with it.
  {
    devices::ClientSettings trusting;
    trusting.CAFile = dir.file("ca.pem");
    trusting.Connections = 2;
    devices::RegistryHTTP shared(url, kKey, trusting);
    devices::RegistryHTTP untrusting(url, kKey);
    // The trusting client is listed twice on purpose. Each round has its own io_context, gone when
    // the round ends, so the second call shows that the client still works after the context of
    // its first call was destroyed.
    for (auto* reg : {&shared, &shared, &untrusting}) {
      boost::asio::io_context io;
      // A call that does not finish within the time limit leaves this text in place, which equals
      // neither expected outcome, so a hang fails the test.
      Error result("unfinished");
      boost::asio::co_spawn(io, reg->Call({}, "peers", "{}", nullptr),
                            [&](const std::exception_ptr&, Error e) { result = std::move(e); });
      io.run_for(30s);
      // A certificate the client cannot verify is reported with the general "unavailable" code,
      // not with one specific to TLS.
      EXPECT_EQ(result, reg == &untrusting ? Error("CONNECT_REGISTRY_UNAVAILABLE") : Error())
          << result.text();
    }
  }

  // Three requests, one after another, on one TLS connection.
  {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.load_verify_file(dir.file("ca.pem"));
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    http::BlockingClient client;
    const boost::asio::ip::tcp::endpoint only[] = {
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}};
    // The client's steps do not report alike: Connect, Handshake, Send and Read give a value that
    // is false on success, while StartTls gives true. The order is fixed too: TCP connection, TLS
    // set-up, handshake, then requests.
    ASSERT_FALSE(client.Connect(only, {}, {}));
    ASSERT_TRUE(client.StartTls(tls, "127.0.0.1", true));
    ASSERT_FALSE(client.Handshake());
    // Hides the bearer() helper within this block. That one returns a whole header line, while
    // here the name and the value are given separately.
    const std::string bearer = std::string("Bearer ") + kKey;
    const http::ClientHeader headers[] = {{"Host", "registry"}, {"Authorization", bearer}};
    // Nothing reconnects inside the loop, so a server that closed after an answer would fail the
    // next round. Each response is read to its end before the next request goes out.
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(client.Send(
          {boost::beast::http::verb::post, "/quorix/internal/bpi/peers", headers, "{}"}));
      http::ClientResponse res;
      ASSERT_FALSE(client.Read(1 << 20, res));
      EXPECT_EQ(res.status, 200u);
      EXPECT_EQ(res.body, "{\"data\":[]}\n");
      EXPECT_TRUE(res.keepAlive);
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
  // Status 2 marks options that do not fit together, found from the command line alone; status 1
  // marks files that turn out to be unusable. In the last case both files are well formed but the
  // key belongs to another certificate, so the pair must be compared, and the message blames the
  // key file.
  const struct {
    const char* name;
    std::vector<std::string> tlsArgs;
    int status;
    const char* message;
  } cases[] = {
      {"certificate without key", {"-tls-cert", dir.file("server.pem")}, 2, "go together"},
      {"key without certificate", {"-tls-key", dir.file("server.key")}, 2, "go together"},
      {"unreadable certificate",
       {"-tls-cert", dir.file("none.pem"), "-tls-key", dir.file("server.key")},
       1,
       "cannot use the certificate file"},
      {"not a certificate",
       {"-tls-cert", dir.file("junk.pem"), "-tls-key", dir.file("server.key")},
       1,
       "cannot use the certificate file"},
      {"the CA's key for the server's certificate",
       {"-tls-cert", dir.file("server.pem"), "-tls-key", dir.file("ca.key")},
       1,
       "cannot use the key file"},
  };
  for (const auto& c : cases) {
    // Port 0 rules out an address conflict as the reason for the exit, leaving the TLS options as
    // the only thing wrong.
    std::vector<std::string> args = {"serve", "-db", db, "-listen", "127.0.0.1:0"};
    args.insert(args.end(), c.tlsArgs.begin(), c.tlsArgs.end());
    ChildProcess p = registry(args, keyEnv());
    EXPECT_EQ(p.wait(kHang), c.status) << c.name;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << c.name << ": " << p.err();
  }
}

}  // namespace
}  // namespace qx::registry
