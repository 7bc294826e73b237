// The quorix-registry program as a child process, for the process tests on
// either engine: the program started through the one child-process launcher,
// administration commands run to their end, and the requests a test sends it.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/child_process.h"
#include "internal/registry/inputs.h"
#include "internal/registry/testing/support.h"

namespace qx::registry::process {

using namespace std::chrono_literals;
using qx::test::ChildProcess;

inline constexpr char kKey[] = "process-test-key-0123456789";

// Generous bound on every wait; reached only when something hangs.
inline constexpr auto kHang = 60s;

// The registry program with args and exactly the environment env; its
// standard output and error are captured.
inline ChildProcess registry(const std::vector<std::string>& args, std::vector<std::string> env,
                             std::string inFile = {}) {
  ChildProcess::Options o;
  o.env = std::move(env);
  o.inFile = std::move(inFile);
  return ChildProcess(QX_REGISTRY_BINARY, args, std::move(o));
}

// The port of the address in a line's addr field (text or JSON), e.g.
// addr=127.0.0.1:PORT; 0 when there is none.
inline int addrPort(const std::string& line) {
  for (std::string_view field : {"addr=", "\"addr\":\""}) {
    const size_t at = line.find(field);
    if (at == std::string::npos) continue;
    const size_t end = line.find_first_of(" \"", at + field.size());
    const size_t colon = line.rfind(':', end);
    if (colon != std::string::npos && colon > at) return std::atoi(line.c_str() + colon + 1);
  }
  return 0;
}

// The port of its "listening" event (text or JSON); 0 when none came.
inline int listeningPort(ChildProcess& p) {
  const std::string line = p.awaitErrLine("listening", 30s);
  const bool event = line.find("event=listening ") != std::string::npos ||
                     line.find("\"event\":\"listening\"") != std::string::npos;
  return event ? addrPort(line) : 0;
}

// The port of the "admin_listening" event (serve -admin-listen); 0 when
// none came.
inline int adminListeningPort(ChildProcess& p) {
  const std::string line = p.awaitErrLine("admin_listening", 30s);
  return line.find("event=admin_listening ") != std::string::npos ? addrPort(line) : 0;
}

inline std::vector<std::string> keyEnv() { return {std::string("QUORIX_REGISTRY_KEY=") + kKey}; }

inline std::string bearer() { return std::string("Authorization: Bearer ") + kKey; }

// Runs an administration command to its end.
inline std::string admin(const std::vector<std::string>& args, int* status = nullptr) {
  ChildProcess p = registry(args, {});
  const int st = p.wait(kHang);
  if (status != nullptr) *status = st;
  return p.out();
}

// A command run to its end: its exit status and what it wrote.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// inFile, when given, is read as the command's standard input.
inline Outcome command(const std::vector<std::string>& args, std::vector<std::string> env = {},
                       std::string inFile = {}) {
  ChildProcess p = registry(args, std::move(env), std::move(inFile));
  Outcome o;
  o.status = p.wait(kHang);
  o.out = p.out();
  o.err = p.err();
  return o;
}

// Adds an admin operator with a generated password; returns the password
// ("" after a failure the test is told of).
inline std::string addOperator(const std::string& db, const std::string& name) {
  const Outcome o =
      command({"operator", "add", "-db", db, "-role", "admin", "-generate-password", name});
  EXPECT_EQ(o.status, 0) << o.err;
  const size_t at = o.out.find("password  ");
  if (at == std::string::npos) return "";
  return o.out.substr(at + 10, o.out.find('\n', at) - at - 10);
}

// The body of a login to the admin API.
inline std::string loginBody(const std::string& name, const std::string& pw) {
  return "{\"name\":\"" + name + "\",\"password\":\"" + pw + "\"}";
}

// The "qx_session=..." pair of an answer's Set-Cookie header; "" when none.
inline std::string sessionCookieOf(const HTTPReply& r) {
  const size_t at = r.headers.find("Set-Cookie: qx_session=");
  if (at == std::string::npos) return "";
  const size_t from = at + 12;
  return r.headers.substr(from, r.headers.find_first_of(";\r", from) - from);
}

// Asks GET /readyz on the metrics port until it answers want (kHang at
// most); returns the last answer.
inline HTTPReply awaitReadyz(int port, int want) {
  const auto end = std::chrono::steady_clock::now() + kHang;
  for (;;) {
    HTTPReply r = exchange(port, "GET", "/readyz", {}, "");
    if (r.status == want || std::chrono::steady_clock::now() > end) return r;
    std::this_thread::sleep_for(20ms);
  }
}

// A private CA and a certificate for 127.0.0.1 signed by it, made with the
// openssl command in dir: ca.pem, server.pem, server.key. False on failure.
inline bool makeCertificates(const TempDir& dir) {
  const std::string d = dir.file("");
  const std::string script =
      "cd '" + d +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj '/CN=test CA' -keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=registry' "
      "-keyout server.key -out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
      "-extfile ext.cnf -out server.pem";
  return std::system((script + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string newCode(const std::string& db) {
  const std::string out = admin({"code", "create", "-db", db, "-json"});
  const size_t at = out.find("\"code\":\"");
  return at == std::string::npos ? "" : out.substr(at + 8, 43);
}

inline std::string enrollBody(const std::string& code, const std::string& id) {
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

// Enrolls a device through a serve process on db, has 20 samples
// acknowledged, kills the process at once with SIGKILL, and reads every one
// of them back through a restarted service's database.
inline void acknowledgedSamplesSurviveAKill(const std::string& db) {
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
      const std::string body = R"({"device_id":"dev-k","sample":{"sequence":)" +
                               std::to_string(seq) +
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
  const std::string shown =
      admin({"samples", "show", "dev-k", "-db", db, "-json", "-n", "100"}, &status);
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

}  // namespace qx::registry::process
