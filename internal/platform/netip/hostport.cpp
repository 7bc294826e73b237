/*
 * Cuts "host:port" text at the last colon, and uses the position of that colon relative to "]" to
 * tell a bracketed host from a malformed one.
 */
#include "internal/platform/netip/hostport.h"

namespace qx::netip {

Error splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Error(kMissingPort);
  std::string_view h;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // where "[" and "]" may no longer appear
  // A colon was found, so hostport has a first character.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Error("missing ']' in address");
    if (end + 1 == hostport.size()) return Error(kMissingPort);
    // "[::1]:80:90" has a colon right after the bracket and reports too many colons; "[::1]x:80"
    // reports a missing port.
    if (end + 1 != colon) {
      // "]" is followed by something other than the last colon.
      return Error(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    h = hostport.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return Error(kTooManyColons);
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos)
    return Error("unexpected '[' in address");
  if (hostport.find(']', noCloseFrom) != std::string_view::npos)
    return Error("unexpected ']' in address");
  // Assigned only after the last check, which keeps both outputs unchanged on error.
  host = h;
  port = hostport.substr(colon + 1);
  return {};
}

}  // namespace qx::netip
