// FakeRegistry: a scriptable registry service on loopback, for tests.
//
// It listens on 127.0.0.1 (an ephemeral port), serves one request per
// connection (or, with keepAlive, one after another until the client or a
// reply closes it, or it stays idle too long) on a thread of its own, and
// answers each request with a scripted
// Reply: any status, headers and body, written piece by piece, with delays,
// stalls and abrupt closes, so a test can reproduce every way a remote
// service misbehaves. It records every request it read (request line,
// headers, body bytes, the connection it came on) and counts connections
// and TLS handshakes.
//
//   testing::FakeRegistry fake;                       // plain HTTP
//   fake.Answer("device", testing::Reply::JSON(200, R"({"data":{"id":"d1"}})"));
//   RegistryHTTP reg{.URL = fake.URL(), .Key = "k"};
//   ... call ...
//   EXPECT_EQ(fake.Requests()[0].Header("authorization"), "Bearer k");
//
// Choosing a reply for a request: the oldest Enqueue()d reply first; else the
// reply or function given to Answer() for the request's action (the last
// segment of its path); else Otherwise(); else 500 {"error":"no reply scripted"}.
//
// All methods are thread-safe. The destructor (or Stop()) closes every
// connection at once, stalled ones included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::devices::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the fake read it.
struct Received {
  std::string method;          // "POST"
  std::string target;          // "/quorix/internal/bpi/device"
  std::string line;            // "POST /quorix/internal/bpi/device HTTP/1.1"
  std::string action;          // the target's path up to any '?', after its last '/'
  Headers headers;             // in the order received, names as sent
  std::string body;            // the body bytes (at most FakeOptions::bodyKept of them)
  std::size_t bodySize = 0;    // every body byte read, kept or not
  std::size_t connection = 0;  // which connection carried it: 1 for the first accepted

  // The first header whose name matches (letter case ignored).
  std::optional<std::string> Header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  // What happens after the body pieces are written.
  enum class Then {
    Finish,  // end the message properly, then close the connection (with
             // keepAlive: wait for the next request, unless the reply has a
             // "Connection: close" header)
    Stall,   // keep the connection open, send nothing more, until the peer
             // closes it or the fake stops
    Close,   // close the connection at once (the message may be cut off)
  };

  int status = 200;
  Headers headers;                // written as given, after the status line
  std::vector<std::string> body;  // written one piece after another
  // Transfer-Encoding: chunked, one chunk per non-empty piece. Otherwise a
  // Content-Length of the pieces' total is added, unless headers already
  // name one or the status has no body (1xx, 204, 304).
  bool chunked = false;
  std::chrono::milliseconds delay{0};  // wait before the status line
  std::chrono::milliseconds gap{0};    // wait before each body piece
  Then then = Then::Finish;
  bool noAnswer = false;  // close right after reading the request
  // With Then::Finish on a connection that is not kept: wait this long
  // before closing it, reading nothing more, as a registry slow to hang up.
  std::chrono::milliseconds linger{0};

  // A reply with Content-Type application/json and the given body.
  static Reply JSON(int status, std::string body);
};

struct FakeOptions {
  // Serve HTTPS with a self-signed certificate made at start-up (an EC P-256
  // key and a certificate valid for one day).
  bool tls = false;
  // The certificate's subject alternative names: DNS names, or IP literals.
  std::vector<std::string> certNames = {"localhost", "127.0.0.1"};
  // Serve further requests on a connection after a finished reply, as an
  // HTTP/1.1 server keeping connections alive does.
  bool keepAlive = false;
  // With keepAlive: close a connection that waits this long for its next
  // request; zero means never.
  std::chrono::milliseconds idleTimeout{0};
  // Body bytes of each request kept in its record; the rest is read and
  // counted (Received::bodySize) but dropped. A benchmark relaying large
  // bodies sets it low, so the fake neither holds them nor copies them.
  std::size_t bodyKept = SIZE_MAX;
};

class FakeRegistry {
 public:
  explicit FakeRegistry(const FakeOptions& options = {});
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;
  unsigned short Port() const;
  // The self-signed certificate in PEM form (empty without TLS), for a client
  // that should trust it.
  std::string CertificatePEM() const;

  void Enqueue(Reply reply);
  void Answer(std::string action, Reply reply);
  void Answer(std::string action, std::function<Reply(const Received&)> fn);
  void Otherwise(Reply reply);

  // Every request read so far, oldest first.
  std::vector<Received> Requests() const;
  // Connections accepted so far, and connections still open on the fake's side.
  std::size_t Accepted() const;
  std::size_t Open() const;
  // TLS handshakes completed, and those among them that resumed a session.
  std::size_t Handshakes() const;
  std::size_t Resumed() const;

  // Closes the listener and every connection; idempotent.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qx::devices::testing
