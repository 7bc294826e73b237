/*
 * Checks which cookie is picked from a header, whatever the spacing, quotes or similar names, and
 * that the token depends on the session id alone.
 */
#include "internal/registry/admin/session_cookie.h"

#include <gtest/gtest.h>

namespace qx::registry::admin {
namespace {

TEST(SessionCookie, TheCookieIsFoundAmongOthers) {
  const struct {
    const char* header;
    const char* value;
  } cases[] = {
      {"qx_session=abc", "abc"},
      {"a=1; qx_session=abc; b=2", "abc"},
      {"a=1;qx_session=abc", "abc"},
      {"  qx_session = abc  ", "abc"},
      {"qx_session=\"abc\"", "abc"},
      {"qx_session=abc; qx_session=def", "abc"},
      {"xqx_session=abc", ""},
      {"qx_sessionx=abc", ""},
      {"qx_session", ""},
      {"", ""},
      {"a=qx_session=abc", ""},
  };
  // A missing cookie and a name without "=" both read as empty; in the last case the first "="
  // ends the name, which is a.
  for (const auto& c : cases) {
    EXPECT_EQ(cookieValue(c.header, kSessionCookie), c.value) << c.header;
  }
}

TEST(SessionCookie, TheAntiCsrfTokenIsTheSessionsOwn) {
  const std::string a = csrfToken("session-a");
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a, csrfToken("session-a"));
  EXPECT_NE(a, csrfToken("session-b"));
  EXPECT_EQ(a.find("session-a"), std::string::npos);
}

}  // namespace
}  // namespace qx::registry::admin
