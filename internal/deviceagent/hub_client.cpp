/*
 * Splits a hub URL into host, port and path prefix, and POSTs over one connection that a client
 * keeps between calls. A post checks the header values, resolves the host if no endpoints are held
 * yet, applies the loopback and source rules and drops a connection idle too long; then it
 * connects if needed, sends and reads under one deadline. Impl holds what outlives a call: the
 * connection, the time of its last answer and the endpoints. A failed send or read closes the
 * connection.
 */
#include "internal/deviceagent/hub_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "internal/platform/http/client.h"
#include "internal/platform/http/text.h"

namespace qx::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A kept connection is reused only this soon after its last answer, well
// inside the hub's idle time-out, so the hub never closes it under a request.
constexpr auto kReuseWindow = std::chrono::seconds(2);

// Whole seconds print as seconds and the rest as milliseconds: 3000 gives "3 s", 1500 gives "1500
// ms".
std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string HubURL::text() const {
  // Only an IPv6 host holds a colon. It needs its brackets back, or its last group would run into
  // the port.
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + port + base;
}

// out is assigned only after all checks have passed, so a refused URL leaves the caller's value as
// it was.
Error parseHubURL(std::string_view text, HubURL& out) {
  auto parsed = boost::urls::parse_uri(text);
  const std::string bad = "hub URL " + std::string(text) + " ";
  if (!parsed) return Error(bad + "is not a URL (expected http://host:port)");
  const boost::urls::url_view u = *parsed;
  if (u.scheme() != "http") return Error(bad + "must begin with http://");
  if (u.has_userinfo() || u.has_query() || u.has_fragment())
    return Error(bad + "must not carry user info, a query or a fragment");
  HubURL h;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      h.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      h.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      h.host = u.host_name();
      break;
    default:
      return Error(bad + "names no usable host");
  }
  if (h.host.empty()) return Error(bad + "names no host");
  if (u.has_port()) {
    // port_number() gives 0 for a number that does not fit 16 bits as well as for 0 itself, so
    // 70000 is refused here too.
    if (u.port().empty() || u.port_number() == 0) return Error(bad + "has an invalid port");
    h.port = std::to_string(u.port_number());
  } else {
    h.port = "80";
  }
  // The path stays percent-encoded because post puts it into the request target as it is. "/hub//"
  // becomes "/hub" and "/" becomes empty, so appending a path that starts with "/" does not double
  // the slash.
  const auto encoded = u.encoded_path();
  std::string path(encoded.data(), encoded.size());
  while (!path.empty() && path.back() == '/') path.pop_back();
  h.base = std::move(path);
  out = std::move(h);
  return {};
}

struct HubClient::Impl {
  http::BlockingClient client;
  std::chrono::steady_clock::time_point lastUsed{};
  std::vector<tcp::endpoint> endpoints;
};

HubClient::HubClient(HubURL url, ClientOptions options)
    : url_(std::move(url)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// Defined where Impl is complete, since unique_ptr cannot delete an incomplete type.
HubClient::~HubClient() = default;

void HubClient::close() { impl_->client.Close(); }

Error HubClient::post(std::string_view path, std::string_view body,
                      std::initializer_list<Header> headers, Reply& out) {
  for (const Header& h : headers) {
    if (!http::validHeaderValue(h.value))
      return Error("the " + std::string(h.name) + " value holds a control character");
  }
  Impl& m = *impl_;
  const std::string where = url_.text();

  // Later posts, reconnects included, use the list found by the first successful lookup.
  if (m.endpoints.empty()) {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    auto results = resolver.resolve(url_.host, url_.port, ec);
    if (ec) return Error("cannot resolve the hub's host " + url_.host + ": " + ec.message());
    for (const auto& r : results) m.endpoints.push_back(r.endpoint());
    if (m.endpoints.empty()) return Error("the hub's host " + url_.host + " has no address");
  }
  if (options_.loopbackOnly) {
    // A single endpoint off loopback refuses the whole list, since Connect is handed all of them.
    for (const auto& ep : m.endpoints) {
      if (!ep.address().is_loopback())
        return Error("the hub at " + where + " is not on a loopback address; load runs only there");
    }
  }
  std::optional<asio::ip::address> source;
  if (!options_.source.empty()) {
    error_code ec;
    source = asio::ip::make_address(options_.source, ec);
    if (ec) return Error("the source address " + options_.source + " is not an IP address");
  }

  // With the 2 second window, a connection idle for 3 seconds is closed here and replaced by a new
  // one below.
  if (m.client.Connected() && std::chrono::steady_clock::now() - m.lastUsed > kReuseWindow) close();

  const bool v6 = url_.host.find(':') != std::string::npos;
  const std::string host = (v6 ? "[" + url_.host + "]" : url_.host) + ":" + url_.port;
  std::vector<http::ClientHeader> fields = {
      {"Host", host}, {"User-Agent", "quorix-device"}, {"Content-Type", "application/json"}};
  for (const Header& h : headers) fields.push_back({h.name, h.value});
  const std::string target = url_.base + std::string(path);
  const http::ClientRequest req{boost::beast::http::verb::post, target, fields, body};

  // One deadline for connecting, sending and the whole answer.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  http::ClientResponse res;
  try {
    if (!m.client.Connected()) {
      if (Error err = m.client.Connect(m.endpoints, source, deadline)) {
        return Error(http::IsTimeout(err)
                         ? "the hub at " + where + std::string(kNotAcceptedWithin) +
                               seconds(options_.timeout)
                         : "cannot reach the hub at " + where + ": " + err.text());
      }
    }
    // A reused connection skips Connect, so the deadline must be set here or the previous call's
    // would still apply. After a connect it is the same instant: 4 of 10 seconds spent connecting
    // leave 6 for the rest.
    m.client.ExpiresAt(deadline);
    if (Error err = m.client.Send(req)) {
      close();
      return Error("cannot send to the hub at " + where + ": " + err.text());
    }
    // The connection cannot be kept after a failed read: bytes of this answer might still arrive
    // and be taken for the answer to the next request.
    if (Error err = m.client.Read(kMaxReplyBytes, res)) {
      close();
      if (http::IsTimeout(err))
        return Error("the hub at " + where + std::string(kNoAnswerWithin) +
                     seconds(options_.timeout));
      if (http::IsBodyTooLarge(err))
        return Error("the hub's answer is larger than " + std::to_string(kMaxReplyBytes) +
                     " bytes");
      return Error("no answer from the hub at " + where + ": " + err.text());
    }
  } catch (const std::exception& e) {
    close();
    return Error(std::string("hub request failed: ") + e.what());
  }
  // The idle time counts from here, after the whole answer has been read. out is filled only on
  // this path, so a failed post leaves it untouched.
  if (!res.keepAlive) close();
  m.lastUsed = std::chrono::steady_clock::now();
  out.status = res.status;
  out.body = std::move(res.body);
  return {};
}

}  // namespace qx::agent
