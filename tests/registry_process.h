// The quorix-registry program as a child process, for the process tests:
// its standard output and error captured, administration commands run to
// their end, and the requests a test sends it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quorix-registry/inputs.h"
#include "cmd/quorix-registry/testing.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/json/json.h"

namespace qx::registry::process {

using namespace std::chrono_literals;

inline constexpr char kKey[] = "process-test-key-0123456789";

// A child process with its standard output and error captured through pipes.
class Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    args.insert(args.begin(), QX_REGISTRY_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, QX_REGISTRY_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads standard error until it holds a line containing what, or the
  // stream ends, or the deadline passes. Returns that line.
  std::string awaitLine(std::string_view what, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      size_t at = errText_.find(what);
      if (at != std::string::npos) {
        const size_t nl = errText_.find('\n', at);
        if (nl != std::string::npos) {
          const size_t start = errText_.rfind('\n', at);
          return errText_.substr(start == std::string::npos ? 0 : start + 1,
                                 nl - (start == std::string::npos ? 0 : start + 1));
        }
      }
      if (!readSome(err_, errText_, 100)) break;
    }
    return {};
  }

  // Waits for the exit; returns the exit status, or 128 + the signal.
  int wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    waited_ = true;
    while (readSome(err_, errText_, 0)) {
    }
    while (readSome(out_, outText_, 0)) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  const std::string& err() const { return errText_; }
  const std::string& out() const { return outText_; }

  // The port of the "listening on 127.0.0.1:PORT" line.
  int port() {
    const std::string line = awaitLine("listening on ");
    const size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  }

 private:
  static bool readSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return timeoutMs > 0;  // nothing yet: keep waiting
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
  std::string errText_, outText_;
};

inline std::vector<std::string> keyEnv() { return {std::string("QUORIX_REGISTRY_KEY=") + kKey}; }

inline std::string bearer() { return std::string("Authorization: Bearer ") + kKey; }

// Runs an administration command to its end.
inline std::string admin(std::vector<std::string> args, int* status = nullptr) {
  Process p(std::move(args), {});
  const int st = p.wait();
  if (status != nullptr) *status = st;
  return p.out();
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
    Process server({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
    const int port = server.port();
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
    kill(server.pid(), SIGKILL);
    EXPECT_EQ(server.wait(), 128 + SIGKILL);
  }

  // The restarted service opens the database as the kill left it.
  Process again({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
  ASSERT_GT(again.port(), 0) << again.err();
  int status = -1;
  const std::string shown = admin({"samples", "show", "dev-k", "-db", db, "-json", "-n", "100"}, &status);
  ASSERT_EQ(status, 0);
  for (int seq = 1; seq <= kSamples; ++seq) {
    EXPECT_NE(shown.find("\"sample\":{\"sequence\":" + std::to_string(seq) +
                         ",\"at\":\"2024-05-01T10:00:00.12+02:00\""),
              std::string::npos)
        << "sequence " << seq << " lost";
  }
  kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace qx::registry::process
