/*
 * Splits request targets into path and query, and turns paths from percent-encoded text to bytes
 * and back. splitTarget tests the accepted forms in turn and only cuts views out of its input,
 * leaving escapes as they are. Decoding is a separate, later step on the raw path, so an encoded
 * "%3F" is not mistaken for the start of the query. unescapePath and escapePath both append, so a
 * caller can build on text already in out.
 */
#include "internal/platform/http/target.h"

namespace qx::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void splitQuery(std::string_view rest, TargetParts& out) {
  const auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out.rawPath = rest;
    return;
  }
  out.rawPath = rest.substr(0, q);
  out.rawQuery = rest.substr(q + 1);
  out.hasQuery = true;
}

}  // namespace

bool splitTarget(std::string_view method, std::string_view target, TargetParts& out) {
  out = TargetParts{};
  if (target.empty()) return false;
  if (target.front() == '/') {
    splitQuery(target, out);
    return true;
  }
  if (target == "*") {
    out.rawPath = target;
    return true;
  }
  // Absolute form: scheme "://" authority [path] ["?" query].
  const auto colon = target.find("://");
  if (colon != std::string_view::npos && colon > 0 && isAlpha(target[0])) {
    bool schemeOk = true;
    for (std::size_t i = 0; i < colon; ++i) schemeOk = schemeOk && isSchemeChar(target[i]);
    if (schemeOk) {
      const std::string_view rest = target.substr(colon + 3);
      const auto end = rest.find_first_of("/?");
      splitQuery(end == std::string_view::npos ? std::string_view{} : rest.substr(end), out);
      return true;
    }
  }
  if (method == "CONNECT" && target.find('/') == std::string_view::npos) return true;
  return false;
}

bool unescapePath(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside raw: in "/%4" the "%" is at 1 and the size is 3, so 1 + 2 >= 3
    // rejects it.
    if (i + 2 >= raw.size()) return false;
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void escapePath(std::string_view path, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too: 0xE2
    // gives "%E2".
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not kept, so path must be already decoded: "/a%20b" would become "/a%2520b".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/:@!$&'()*+,;=").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace qx::http
