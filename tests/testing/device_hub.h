// The hub binary started with a device configuration, for the device API's
// process tests: the configuration written to a file of its own, both
// listeners on free loopback ports, stderr captured, requests through a raw
// client.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/testing/child_process.h"
#include "internal/platform/testing/temp_dir.h"
#include "tests/testing/tcp_sockets.h"

namespace qx::devices::test {

using http::test::Client;
using http::test::freePort;
using http::test::kHang;
using http::test::Reply;
using http::test::waitFor;
using ::qx::test::TempDir;
using namespace std::chrono_literals;

inline std::string loopback() { return "127.0.0.1:" + std::to_string(freePort()); }

// The hub as a child process; its output is kept for the test.
class HubProcess : public qx::test::ChildProcess {
 public:
  explicit HubProcess(const std::vector<std::string>& args) : ChildProcess(QX_HUB_BINARY, args) {}

  // The exit status, or -1 when the hub still runs after kHang.
  int wait() { return ChildProcess::wait(kHang); }
  // True once address accepts connections; false if the hub ends first.
  bool ready(const std::string& address) {
    return waitFor([&] { return !running() || Client(address).connected(); }) && running();
  }
  void stop() {
    signal(SIGTERM);
    wait();
  }
};

// The TCP ports on which process pid listens: its socket descriptors matched
// with the listening sockets of /proc/net/tcp and tcp6.
inline std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      char target[256];
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<int> ports;
  for (const ::qx::test::TcpSocket& s : ::qx::test::tcpSockets()) {
    if (s.listening && inodes.count(s.inode)) ports.insert(s.localPort);
  }
  return ports;
}

inline int portOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// One POST with a body and extra header lines ("Name: value\r\n" each).
inline Reply post(const std::string& address, const std::string& target, const std::string& body,
                  const std::string& headers = "") {
  Client c(address);
  EXPECT_TRUE(c.connected()) << address;
  c.send("POST " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
  return c.read();
}

}  // namespace qx::devices::test
