// The quorix-registry program as a process: start-up refusals, a clean stop
// on SIGTERM, and no acknowledged sample lost when the process is killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/quorix-registry/inputs.h"
#include "cmd/quorix-registry/testing.h"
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

}  // namespace
}  // namespace qx::registry
