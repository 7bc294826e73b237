// A redis-server of the test's own: started on a unix socket in a fresh
// temporary folder (and, when asked, on a loopback TCP port), with nothing
// saved to disk, and stopped when the object goes. Tests that need Redis
// start one of these; nothing else is ever started for them. The program is
// the one CMake found (QX_REDIS_SERVER), run through the tests' one
// child-process launcher.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/testing/child_process.h"
#include "internal/platform/testing/temp_dir.h"

namespace qx::redis::test {

class TestServer {
 public:
  struct Options {
    std::string password;  // empty: no AUTH
    int tcpPort = 0;       // 0: unix socket only
  };

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options options) : options_(std::move(options)) { start(); }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string socket() const { return dir_.file("redis.sock"); }
  // The session_store value that names this server (database 0).
  std::string url() const {
    const std::string auth = options_.password.empty() ? "" : ":" + options_.password + "@";
    return "unix://" + auth + socket();
  }
  bool running() const { return process_ != nullptr; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Starts the server (again, on the same socket) and waits until it
  // accepts connections; false when it did not come up within 10 s.
  bool start() {
    if (process_) return true;
    std::vector<std::string> args = {"--port",
                                     std::to_string(options_.tcpPort),
                                     "--bind",
                                     "127.0.0.1",
                                     "--unixsocket",
                                     socket(),
                                     "--unixsocketperm",
                                     "700",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.path(),
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     dir_.file("redis.log")};
    if (!options_.password.empty()) {
      args.push_back("--requirepass");
      args.push_back(options_.password);
    }
    ::qx::test::ChildProcess::Options o;
    o.outFile = dir_.file("redis.out");
    o.errFile = dir_.file("redis.err");
    process_ = std::make_unique<::qx::test::ChildProcess>(QX_REDIS_SERVER, args, std::move(o));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->running()) {
        process_.reset();
        return false;
      }
      if (accepting()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }

  // Freezes the server (it keeps its connections but answers nothing) and
  // lets it go on again.
  void pause() {
    if (process_) process_->signal(SIGSTOP);
  }
  void resume() {
    if (process_) process_->signal(SIGCONT);
  }

  // Stops the server and waits for it to end; its data goes with it.
  void stop() {
    if (!process_) return;
    process_->signal(SIGKILL);
    (void)process_->wait(std::chrono::seconds(10));
    process_.reset();
    ::unlink(socket().c_str());
  }

 private:
  bool accepting() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  Options options_;
  // Under /tmp: the socket's path must fit in 107 bytes. Removed after the
  // server has stopped (members go in reverse order).
  ::qx::test::TempDir dir_{"qx-redis", "/tmp"};
  std::unique_ptr<::qx::test::ChildProcess> process_;
};

}  // namespace qx::redis::test
