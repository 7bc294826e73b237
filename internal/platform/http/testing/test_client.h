// A raw, blocking HTTP/1.1 client for tests: what goes on the wire is
// exactly what the test writes, and answers are parsed just enough to check
// status, headers and body. Waits are bounded by kHang so a broken server
// fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/core/ascii.h"

namespace qx::http::test {

using namespace std::chrono_literals;

// Generous bound on every wait in these tests; only reached when something
// hangs.
constexpr auto kHang = 10s;

// A loopback port that was free a moment ago, for tests that start a program
// on an address of their choosing.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Unbound (a failed bind), the socket names port 0: no free port found.
  static_cast<void>(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool waitFor(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kHang;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFold(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFold(k, name)) return true;
    return false;
  }
};

// A raw, blocking HTTP client: what goes on the wire is exactly what the test
// writes.
class Client {
 public:
  explicit Client(const std::string& address) {
    const auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    const int port = std::stoi(address.substr(colon + 1));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!host.empty() && host.front() == '[') {
      host = host.substr(1, host.size() - 2);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof(sockaddr_in);
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the server may have closed; reading shows it
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one response (an interim 1xx one too). Fails the test on a
  // premature end.
  Reply read(bool head = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        ADD_FAILURE() << "connection ended before a full header; got: " << buf_;
        return r;
      }
    }
    const std::string headText = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t pos = headText.find("\r\n");
    const std::string statusLine = headText.substr(0, pos);
    if (statusLine.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(statusLine.substr(9, 3));
    pos += 2;
    while (pos < headText.size()) {
      const auto eol = headText.find("\r\n", pos);
      const std::string line = headText.substr(pos, eol - pos);
      const auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = eol + 2;
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    const std::size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
    while (buf_.size() < length) {
      if (!fill()) {
        ADD_FAILURE() << "connection ended inside the body";
        return r;
      }
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection without sending anything more.
  bool closedByServer() {
    while (fill()) {
    }
    const bool clean = buf_.empty() && !timedOut_;
    if (!buf_.empty()) ADD_FAILURE() << "unexpected bytes before close: " << buf_;
    return clean;
  }

  // Reads until the connection ends; returns how many bytes came.
  std::size_t readAll() {
    std::size_t total = buf_.size();
    buf_.clear();
    while (fill()) {
      total += buf_.size();
      buf_.clear();
    }
    return total;
  }

  // True when the connection ended with a reset rather than a clean close.
  bool endedByReset() const { return reset_; }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHang).count()));
    if (ready <= 0) {
      timedOut_ = true;
      ADD_FAILURE() << "read timed out";
      return false;
    }
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timedOut_ = false;
  bool reset_ = false;
  std::string buf_;
};

inline std::string get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace qx::http::test
