/*
 * Turns a URL into an Endpoint in one pass: generic URI parsing first, then login details, which
 * both schemes share, then a branch for redis or unix. Every refusal returns the same fixed error,
 * and fields already written by then stay in out.
 */
#include "internal/platform/redis/endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

namespace qx::redis {

namespace {

constexpr int kMaxDB = 1 << 20;

// Seven digits at most fit an int, so the conversion cannot overflow: 9999999 is converted and
// then fails the range check. The limit max is inclusive, and out may be overwritten even when the
// result is false.
bool parseNumber(std::string_view text, int max, int& out) {
  if (text.empty() || text.size() > 7) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

}  // namespace

Error parseEndpoint(std::string_view text, Endpoint& out) {
  const Error invalid("redis endpoint invalid");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid;
  const boost::urls::url_view u = *parsed;
  if (u.has_fragment()) return invalid;
  out = Endpoint{};
  if (u.has_userinfo()) {
    out.user = u.user();
    out.password = u.password();
  }
  if (u.scheme() == "redis") {
    if (u.has_query() || u.host_type() == boost::urls::host_type::ipvfuture) return invalid;
    out.host = u.host_address();  // IPv6 without its brackets
    if (out.host.empty()) return invalid;
    if (u.has_port()) {
      int port = 0;
      if (!parseNumber(u.port(), 65535, port) || port == 0) return invalid;
      out.port = static_cast<uint16_t>(port);
    }
    const std::string_view path = u.encoded_path();
    // For "/1/2" the text checked is "1/2", whose slash is not a digit, so nested paths are
    // refused.
    if (!path.empty() && path != "/" && !parseNumber(path.substr(1), kMaxDB, out.db)) {
      return invalid;
    }
    return {};
  }
  if (u.scheme() == "unix") {
    if (!u.has_authority() || !u.host_address().empty() || u.has_port()) return invalid;
    out.path = u.path();
    if (out.path.size() < 2 || out.path.front() != '/') return invalid;
    if (u.has_query()) {
      const std::string_view query = u.encoded_query();
      if (!query.starts_with("db=") || !parseNumber(query.substr(3), kMaxDB, out.db)) {
        return invalid;
      }
    }
    return {};
  }
  return invalid;
}

}  // namespace qx::redis
