// The session's cookie and its anti-CSRF token.
//
// The cookie qx_session carries the session id: HttpOnly (no script reads
// it), SameSite=Strict (no other site's page sends it), Path=/, and Secure
// when the admin listener is https. It has no Max-Age: the store ends the
// session, and a closed browser forgets it.
//
// The anti-CSRF token is derived from the session id, HMAC-SHA256(id, label),
// rather than drawn and stored: whoever holds the cookie can be given it
// again (GET /me) although the store keeps only the id's digest, every
// registry process on the database derives the same token without sharing a
// key, and knowing the token tells nothing of the id.
#pragma once

#include <string>
#include <string_view>

namespace qx::registry::admin {

inline constexpr std::string_view kSessionCookie = "qx_session";

// The Set-Cookie value that hands the session id to the browser.
std::string sessionCookie(std::string_view id, bool secure);
// The Set-Cookie value that makes the browser forget it.
std::string clearedSessionCookie(bool secure);

// The value of the cookie called name in a Cookie header ("a=1; b=2"); empty
// when absent.
std::string_view cookieValue(std::string_view header, std::string_view name);

// The session's anti-CSRF token: 43 base64url characters.
std::string csrfToken(std::string_view sessionId);

}  // namespace qx::registry::admin
