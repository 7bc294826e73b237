// Sends arbitrary bytes as one client connection to the real HTTP server on
// loopback, then half-closes and reads until the server ends the connection.
// The input's bytes are the whole stream: request heads, bodies (plain or
// chunked) and pipelined requests alike. The server must never crash or
// hang, and what comes back must be a sequence of well-formed HTTP/1.1
// answers: exactly one for each request the handler saw, at most one refusal
// of the server's own and that one last, and nothing after an answer that
// closes the connection.
//
// The handler's behaviour is picked by the request path, so that the
// fuzzer reaches every way a handler can treat the body:
//   /skip...   answers without reading the body (the server drains it)
//   /small...  reads the body through an 8-byte limit
//   /twice...  reads the body, then answers twice (only the first may go out)
//   /again...  reads the body twice (the second read must fail)
//   /ctx...    takes the request's context before reading the body
//   /echo...   copies request headers into the answer's (no header forging)
//   otherwise  reads the body through a 1 KiB limit
// Inputs of odd length go to a server in the hub's layout (a context per
// thread, no strands), even ones to a server whose connections run on
// strands of one shared context.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"

namespace {

namespace http = qx::http;
using namespace std::chrono_literals;
using boost::asio::awaitable;

// The server's deadlines. The client half-closes at once, so the end of the
// stream always comes first: a connection that lasts this long was held
// until a deadline for input that could never come.
constexpr auto kDeadline = 3s;
// Far beyond what one run takes; only a hang gets there (and well inside
// libFuzzer's usual -timeout of 10 s).
constexpr auto kHang = 6s;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http_request_fuzz: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "--- answer bytes ---\n");
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fprintf(stderr, "\n---\n");
  }
  std::abort();
}

// Handler calls per client address, so that each run counts its own.
class Calls {
 public:
  void add(std::string_view remote) {
    std::lock_guard lock(mu_);
    ++counts_[std::string(remote)];
  }
  int take(const std::string& remote) {
    std::lock_guard lock(mu_);
    const auto it = counts_.find(remote);
    if (it == counts_.end()) return 0;
    const int n = it->second;
    counts_.erase(it);
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

awaitable<void> handle(Calls& calls, http::Request& req, http::Response& res) {
  calls.add(req.remoteAddr());
  const std::string_view path = req.path();
  const bool head = req.method() == "HEAD";
  std::size_t limit = 1024;
  if (path.starts_with("/skip")) {
    co_await res.send(200, head ? "" : "skipped");
    co_return;
  }
  if (path.starts_with("/small")) limit = 8;
  if (path.starts_with("/ctx")) (void)req.context();
  if (path.starts_with("/echo")) {
    // Whatever a client puts in these must not be able to end a header
    // line or name a header that is not a token.
    res.setHeader("X-Echo", req.header("X-Echo"));
    if (!req.header("X-Name").empty()) res.setHeader(req.header("X-Name"), "v");
  }
  const http::Body body = co_await req.readBody(limit);
  if (body.status == http::BodyStatus::Ok && body.data.size() > limit) fail("body over its limit");
  if (body.status != http::BodyStatus::Ok && !body.data.empty()) fail("failed body kept data");
  if (path.starts_with("/again")) {
    const http::Body second = co_await req.readBody(limit);
    if (second.status != http::BodyStatus::Failed) fail("body read twice");
  }
  std::string text;
  if (!head)
    text = "read " + std::to_string(body.data.size()) + " status " +
           std::to_string(static_cast<int>(body.status));
  co_await res.send(200, text);
  if (path.starts_with("/twice")) co_await res.send(202, "again");
}

// One server on its own pool, serving on loopback until the process ends.
class Harness {
 public:
  explicit Harness(http::IoPool::Layout layout) : pool_(1, layout) {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.readHeaderTimeout = o.readTimeout = o.writeTimeout = o.idleTimeout = kDeadline;
    o.maxHeaderBytes = 2048;  // small, so that inputs can pass it
    server_ = std::make_unique<http::Server>(
        pool_, o,
        [this](http::Request& req, http::Response& res) { return handle(calls_, req, res); });
    if (server_->listen()) fail("listen");
    const std::string addr = server_->address();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    std::thread([this] { (void)server_->serve(); }).detach();
  }

  std::uint16_t port() const { return port_; }
  Calls& calls() { return calls_; }

  // Waits until the I/O thread has run what was queued before now, twice
  // over: the connection's last handlers free it, so that a run ends with
  // what it allocated freed and libFuzzer's leak check stays quiet (and fast).
  void settle() {
    for (int round = 0; round < 2; ++round) {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      boost::asio::post(pool_.context(), [&] {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_one();
      });
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kHang, [&] { return done; })) fail("the server's thread is stuck");
    }
  }

 private:
  http::IoPool pool_;
  Calls calls_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

// Writes input, half-closes, and reads until the server closes. Returns
// what came back; fails on a hang or a connection ended by a deadline. remote is the connection's
// client address as the server formats it.
std::string exchange(std::uint16_t port, std::string_view input, std::string& remote) {
  // The server closes first, so each connection leaves a wait state behind
  // on its side for a minute; tens of thousands of runs a minute would use
  // up one client address's ports. Clients take turns over 127.0.0.2 to
  // 127.0.0.254 instead. A port picked at bind time can still meet the wait
  // state of an earlier connection from the same address and port, which
  // refuses the connect: then the next address is tried, a few times over.
  static std::uint32_t turn = 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int fd = -1;
  std::uint32_t host = 0;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    host = 2 + (turn++ % 253);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | host);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("bind");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int err = errno;
      ::close(fd);
      fd = -1;
      if (attempt == 16) fail("connect", std::strerror(err));
    }
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  remote = "127.0.0." + std::to_string(host) + ":" + std::to_string(ntohs(local.sin_port));

  std::string out;
  std::size_t sent = 0;
  bool halfClosed = false;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + kHang;
  for (;;) {
    if (!halfClosed && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) fail("the server did not end the connection", out);
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (p.revents & POLLOUT) {
      const ssize_t n =
          ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        halfClosed = true;  // the server stopped reading and closed; read what it said
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  if (std::chrono::steady_clock::now() - start >= kDeadline)
    fail("the server held the connection until a deadline", out);
  // Reset rather than close: the server closed first and keeps the
  // connection's wait state otherwise, which a long run would pile up.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  return out;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Tally {
  int finals = 0;
  int interims = 0;
  bool refused = false;  // the last answer is the server's own refusal
};

// Checks that out is a sequence of well-formed answers and counts them.
Tally checkAnswers(std::string_view out) {
  const std::string_view all = out;
  Tally t;
  bool afterInterim = false;
  while (!out.empty()) {
    const std::size_t eol = out.find("\r\n");
    if (eol == std::string_view::npos) fail("unterminated status line", all);
    const std::string_view line = out.substr(0, eol);
    if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || line[12] != ' ')
      fail("bad status line", all);
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') fail("bad status code", all);
      status = status * 10 + (line[i] - '0');
    }
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        fail("control byte in status line", all);
    out.remove_prefix(eol + 2);

    long long length = -1;
    bool close = false;
    int headers = 0;
    for (;;) {
      const std::size_t e = out.find("\r\n");
      if (e == std::string_view::npos) fail("unterminated header", all);
      const std::string_view h = out.substr(0, e);
      out.remove_prefix(e + 2);
      if (h.empty()) break;
      ++headers;
      const std::size_t colon = h.find(':');
      if (colon == 0 || colon == std::string_view::npos) fail("header without name", all);
      for (char c : h.substr(0, colon))
        if (!isTokenChar(c)) fail("header name not a token", all);
      const std::string_view name = h.substr(0, colon);
      std::string_view value = h.substr(colon + 1);
      for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') fail("line break in a header value", all);
      if (value.starts_with(' ')) value.remove_prefix(1);
      auto is = [&](std::string_view want) {
        if (name.size() != want.size()) return false;
        for (std::size_t i = 0; i < want.size(); ++i)
          if ((name[i] | 0x20) != (want[i] | 0x20)) return false;
        return true;
      };
      if (is("Content-Length")) {
        if (length >= 0 || value.empty() || value.size() > 9)
          fail("bad or repeated Content-Length", all);
        length = 0;
        for (char c : value) {
          if (c < '0' || c > '9') fail("bad Content-Length", all);
          length = length * 10 + (c - '0');
        }
      }
      if (is("Connection") && value == "close") close = true;
    }
    if (status == 100) {
      if (headers != 0) fail("100 Continue with headers", all);
      if (afterInterim) fail("two interim answers in a row", all);
      afterInterim = true;
      ++t.interims;
      continue;
    }
    afterInterim = false;
    ++t.finals;
    const std::size_t body = length < 0 ? 0 : static_cast<std::size_t>(length);
    if (body > out.size()) fail("answer shorter than its Content-Length", all);
    out.remove_prefix(body);
    const bool refusal = status == 400 || status == 417 || status == 431 || status == 501;
    if (!refusal && status != 200) fail("unexpected status", all);
    if (refusal && !close) fail("refusal without Connection: close", all);
    if (close && !out.empty()) fail("bytes after an answer that closes the connection", all);
    t.refused = refusal;
  }
  if (afterInterim) fail("interim answer without a final one", all);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Kept for the life of the process: the servers serve every run.
  static Harness* const kPerThread = new Harness(http::IoPool::Layout::PerThread);
  static Harness* const kShared = new Harness(http::IoPool::Layout::Shared);
  Harness& h = size % 2 == 1 ? *kPerThread : *kShared;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string remote;
  const std::string out = exchange(h.port(), input, remote);
  const Tally t = checkAnswers(out);
  const int calls = h.calls().take(remote);
  h.settle();
  // Every request the handler saw is answered once, and a refusal (always
  // the last answer) is the only one more.
  const int expected = calls + (t.refused ? 1 : 0);
  if (t.finals < expected) fail("a request went unanswered", out);
  if (t.finals > expected) fail("more answers than requests", out);
  if (t.interims > calls) fail("more interim answers than requests", out);
  return 0;
}
