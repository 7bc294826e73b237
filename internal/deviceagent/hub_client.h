// A small synchronous HTTP/1.1 client for the hub's device listener: one
// POST at a time over plain TCP, with one deadline over each whole exchange
// (connect, send, answer). A connection is kept open between calls of one
// client and reused while it is fresh; it is never shared between clients.
//
// The client only moves bytes: it does not interpret the answer. It refuses
// header values holding control characters, so a key read from a file can
// never add a header line of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace qx::agent {

// The phrases of the client's failures when the hub took no connection or
// gave no answer in time; failureKey (flows.h) counts them as a hang.
inline constexpr std::string_view kNoAnswerWithin = " did not answer within ";
inline constexpr std::string_view kNotAcceptedWithin = " did not accept a connection within ";

// The hub's base URL, taken apart. Only "http" is accepted: the hub's
// listeners are plain HTTP behind the gateway's tunnel.
struct HubURL {
  std::string host;  // without brackets
  std::string port;  // "80" when the URL names none
  std::string base;  // path prefix without a trailing "/", usually empty
  // The URL as the agent prints it: http://host:port[base].
  std::string text() const;
};

// Parses "http://host[:port][/prefix]". No user info, query or fragment.
Error parseHubURL(std::string_view text, HubURL& out);

struct Header {
  std::string_view name;
  std::string_view value;
};

struct Reply {
  unsigned status = 0;
  std::string body;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};
  // Local address to connect from; empty lets the kernel choose.
  std::string source;
  // Refuse to connect anywhere but a loopback address.
  bool loopbackOnly = false;
};

// Answers larger than this are refused; the hub's answers are small.
inline constexpr std::size_t kMaxReplyBytes = 32u << 20;

class HubClient {
 public:
  explicit HubClient(HubURL url, ClientOptions options = {});
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  const HubURL& url() const { return url_; }

  // POSTs body (JSON) to base + path with the given extra headers. A
  // transport failure is an error text naming the hub; any HTTP answer,
  // whatever its status, is a success with the status and body in out.
  Error post(std::string_view path, std::string_view body, std::initializer_list<Header> headers,
             Reply& out);

  // Drops the kept connection, if any.
  void close();

 private:
  struct Impl;
  HubURL url_;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::agent
