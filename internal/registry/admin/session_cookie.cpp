/*
 * Builds the Set-Cookie values that set and clear the session cookie, finds a cookie in a
 * request's header, and derives the anti-CSRF token from the session id.
 */
#include "internal/registry/admin/session_cookie.h"

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/hmac.h"

namespace qx::registry::admin {
namespace {

constexpr std::string_view kAttributes = "; Path=/; HttpOnly; SameSite=Strict";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sessionCookie(std::string_view id, bool secure) {
  std::string out(kSessionCookie);
  out += '=';
  out += id;
  out += kAttributes;
  if (secure) out += "; Secure";
  return out;
}

// A browser replaces a cookie only when name and path match, so this reuses sessionCookie() and
// its attributes.
std::string clearedSessionCookie(bool secure) {
  std::string out = sessionCookie("", secure);
  out += "; Max-Age=0";
  return out;
}

// The first match wins, and the result points into header, so it is valid only as long as that
// text.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    // Without the npos case, semi + 1 would wrap to 0 and the loop would never end.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

std::string csrfToken(std::string_view sessionId) {
  // The 32-byte digest is 256 bits, at 6 bits a character 43 characters.
  const crypto::Sha256Digest mac = crypto::hmacSha256(sessionId, "quorix admin anti-CSRF token");
  return base64::encodeURL(mac);
}

}  // namespace qx::registry::admin
