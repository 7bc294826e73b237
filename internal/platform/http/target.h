// Request targets: splitting one into path and query, and decoding the path.
// Kept apart from the server so the rules can be tested without sockets.
#pragma once

#include <string>
#include <string_view>

namespace qx::http {

struct TargetParts {
  std::string_view rawPath;   // still percent-encoded
  std::string_view rawQuery;  // after "?", as sent
  bool hasQuery = false;      // a "?" was present, even with nothing after it
};

// Splits a request target. Accepted forms: origin form ("/a/b?x=1"), the
// asterisk ("*"), absolute form ("http://host:80/a?x", whose path is what
// follows the authority, possibly empty) and, for CONNECT only, authority form
// ("host:443", empty path). Returns false for anything else. The views point
// into target.
bool splitTarget(std::string_view method, std::string_view target, TargetParts& out);

// Appends the percent-decoded form of a path to out ("+" stays "+"). Returns
// false, leaving out unspecified, when a "%" is not followed by two
// hexadecimal digits.
bool unescapePath(std::string_view raw, std::string& out);

// Appends path with every byte outside the unreserved set and "/:@!$&'()*+,;="
// percent-encoded, so that the result is safe in a Location header (no "\",
// no control bytes, no "?" or "#").
void escapePath(std::string_view path, std::string& out);

}  // namespace qx::http
