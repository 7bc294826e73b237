// Test helpers shared by the registry's tests and benchmarks: a temporary
// directory removed with everything in it at the end of its scope, and a
// plain HTTP/1.1 exchange over a loopback socket that shows the status and
// body exactly as sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/testing/temp_dir.h"

namespace qx {
// Lets test failures show an Error's code.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.text() << '"'; }
}  // namespace qx

namespace qx::registry {

using TempDir = ::qx::test::TempDir;

struct HTTPReply {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// Sends one request to 127.0.0.1:port with "Connection: close" and reads the
// answer to its end. extraHeaders are whole lines without their CRLF. When
// contentLength is set it is declared instead of the body's own length.
inline HTTPReply exchange(int port, std::string_view method, std::string_view path,
                          const std::vector<std::string>& extraHeaders, std::string_view body,
                          long contentLength = -1) {
  HTTPReply r;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  timeval tv{30, 0};  // only a guard against a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return r;
  }
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  req += "Content-Length: " +
         std::to_string(contentLength >= 0 ? contentLength : static_cast<long>(body.size())) +
         "\r\n\r\n";
  req += body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close early; read what it said
    off += static_cast<size_t>(n);
  }
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.headers = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

}  // namespace qx::registry
