#include "internal/deviceagent/hub_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

namespace qx::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A kept connection is reused only this soon after its last answer, well
// inside the hub's idle time-out, so the hub never closes it under a request.
constexpr auto kReuseWindow = std::chrono::seconds(2);

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string HubURL::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + port + base;
}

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
    if (u.port().empty() || u.port_number() == 0) return Error(bad + "has an invalid port");
    h.port = std::to_string(u.port_number());
  } else {
    h.port = "80";
  }
  const auto encoded = u.encoded_path();
  std::string path(encoded.data(), encoded.size());
  while (!path.empty() && path.back() == '/') path.pop_back();
  h.base = std::move(path);
  out = std::move(h);
  return {};
}

struct HubClient::Impl {
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point lastUsed{};
  std::vector<tcp::endpoint> endpoints;
};

HubClient::HubClient(HubURL url, ClientOptions options)
    : url_(std::move(url)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

HubClient::~HubClient() = default;

void HubClient::close() {
  if (impl_->stream) {
    error_code ignored;
    impl_->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl_->stream->close();
    impl_->stream.reset();
  }
  impl_->buffer.clear();
}

Error HubClient::post(std::string_view path, std::string_view body,
                      std::initializer_list<Header> headers, Reply& out) {
  for (const Header& h : headers) {
    if (!validHeaderValue(h.value))
      return Error("the " + std::string(h.name) + " value holds a control character");
  }
  Impl& m = *impl_;
  const std::string where = url_.text();

  if (m.endpoints.empty()) {
    tcp::resolver resolver(m.io);
    error_code ec;
    auto results = resolver.resolve(url_.host, url_.port, ec);
    if (ec) return Error("cannot resolve the hub's host " + url_.host + ": " + ec.message());
    for (const auto& r : results) m.endpoints.push_back(r.endpoint());
    if (m.endpoints.empty()) return Error("the hub's host " + url_.host + " has no address");
  }
  if (options_.loopbackOnly) {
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

  if (m.stream && std::chrono::steady_clock::now() - m.lastUsed > kReuseWindow) close();

  bhttp::request<bhttp::string_body> req{bhttp::verb::post, url_.base + std::string(path), 11};
  const bool v6 = url_.host.find(':') != std::string::npos;
  req.set(bhttp::field::host, (v6 ? "[" + url_.host + "]" : url_.host) + ":" + url_.port);
  req.set(bhttp::field::user_agent, "quorix-device");
  req.set(bhttp::field::content_type, "application/json");
  for (const Header& h : headers) req.set(h.name, h.value);
  req.body() = std::string(body);
  req.keep_alive(true);
  req.prepare_payload();

  Error result;
  Reply reply;
  bool keep = false;
  // One deadline for connecting, sending and the whole answer.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  auto exchange = [&]() -> asio::awaitable<void> {
    if (!m.stream) {
      error_code last;
      for (const tcp::endpoint& ep : m.endpoints) {
        m.stream.emplace(m.io);
        m.stream->expires_at(deadline);
        error_code ec;
        m.stream->socket().open(ep.protocol(), ec);
        if (!ec && source) m.stream->socket().bind(tcp::endpoint(*source, 0), ec);
        if (!ec) std::tie(ec) = co_await m.stream->async_connect(ep, kUse);
        if (!ec) {
          last = {};
          break;
        }
        last = ec;
        m.stream.reset();
      }
      if (last || !m.stream) {
        result = Error(last == beast::error::timeout
                           ? "the hub at " + where + " did not accept a connection within " +
                                 seconds(options_.timeout)
                           : "cannot reach the hub at " + where + ": " + last.message());
        co_return;
      }
      m.buffer.clear();
    }
    m.stream->expires_at(deadline);
    auto [wec, wn] = co_await bhttp::async_write(*m.stream, req, kUse);
    if (wec) {
      result = Error("cannot send to the hub at " + where + ": " + wec.message());
      co_return;
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxReplyBytes);
    auto [rec, rn] = co_await bhttp::async_read(*m.stream, m.buffer, parser, kUse);
    if (rec == beast::error::timeout) {
      result = Error("the hub at " + where + " did not answer within " + seconds(options_.timeout));
      co_return;
    }
    if (rec == bhttp::error::body_limit) {
      result = Error("the hub's answer is larger than " + std::to_string(kMaxReplyBytes) + " bytes");
      co_return;
    }
    if (rec) {
      result = Error("no answer from the hub at " + where + ": " + rec.message());
      co_return;
    }
    auto res = parser.release();
    reply.status = res.result_int();
    reply.body = std::move(res.body());
    keep = res.keep_alive();
  };

  std::exception_ptr failure;
  asio::co_spawn(m.io, exchange(), [&](std::exception_ptr e) { failure = e; });
  m.io.restart();
  m.io.run();
  if (failure) {
    close();
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return Error(std::string("hub request failed: ") + e.what());
    }
  }
  if (result || !keep) close();
  if (result) return result;
  m.lastUsed = std::chrono::steady_clock::now();
  out = std::move(reply);
  return {};
}

}  // namespace qx::agent
