/*
 * Checks how hub URLs are parsed and how HubClient behaves on success, refusal, timeout and
 * unsendable headers. One helper turns a URL into a client, and where an answer is needed a
 * TestHub serves it and records what arrived. The tests then compare the returned Error and Reply
 * with those records. Failure texts are matched too, because failureKey sorts failures by that
 * text.
 */
#include "internal/deviceagent/hub_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/deviceagent/flows.h"
#include "internal/deviceagent/testing/test_hub.h"

namespace qx::agent {
namespace {

using testing::Answer;
using testing::TestHub;

TEST(HubURL, ParsesWhatAnOperatorWrites) {
  struct Case {
    std::string text, host, port, base;
  };
  const Case ok[] = {
      {"http://127.0.0.1:9081", "127.0.0.1", "9081", ""},
      {"http://127.0.0.1:9081/", "127.0.0.1", "9081", ""},
      {"http://[::1]:9081/hub/", "::1", "9081", "/hub"},
      {"http://localhost", "localhost", "80", ""},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    HubURL u;
    ASSERT_FALSE(parseHubURL(c.text, u));
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.base, c.base);
  }
  // Parsing strips the brackets from an IPv6 host, so text() has to put them back; otherwise the
  // port could not be told from the address.
  HubURL v6;
  ASSERT_FALSE(parseHubURL("http://[::1]:9081", v6));
  EXPECT_EQ(v6.text(), "http://[::1]:9081");
  // In order: no scheme, a scheme other than http, user info, a query, port zero, an empty host
  // and another foreign scheme.
  for (const char* bad :
       {"127.0.0.1:9081", "https://127.0.0.1:9081", "http://u:p@127.0.0.1:1",
        "http://127.0.0.1:1/?x=1", "http://127.0.0.1:0", "http://:80", "ftp://h"}) {
    SCOPED_TRACE(bad);
    HubURL u;
    EXPECT_TRUE(parseHubURL(bad, u));
  }
}

// EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
HubClient client(const std::string& url, int timeoutMs = 3000, std::string source = {},
                 bool loopbackOnly = false) {
  HubURL u;
  EXPECT_FALSE(parseHubURL(url, u));
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(timeoutMs);
  o.source = std::move(source);
  o.loopbackOnly = loopbackOnly;
  return HubClient(u, o);
}

TEST(HubClient, ReusesOneConnectionAndBindsTheSourceAddress) {
  TestHub hub;
  hub.on("/x", 201, "{}");
  HubClient c = client(hub.url(), 3000, "127.3.2.1");
  Reply r;
  ASSERT_FALSE(c.post("/x", "{}", {{"X-Quorix-Peer", "10.240.0.2"}}, r));
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(r.body, "{}");
  ASSERT_FALSE(c.post("/x", "{}", {}, r));
  const auto seen = hub.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Must follow the size check, which stops the test before a missing entry is indexed.
  EXPECT_EQ(seen[0].remote, seen[1].remote);  // same source port: one connection
  EXPECT_EQ(seen[0].remote.substr(0, 10), "127.3.2.1:");
  EXPECT_EQ(seen[0].peer, "10.240.0.2");
}

TEST(HubClient, FailuresNameTheHubAndWhatWentWrong) {
  // A port nobody listens on: bind one, then close it without listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port stays 0 and bind picks a free port, which getsockname then reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(fd);

  Reply r;
  HubClient refused = client(closed);
  Error err = refused.post("/x", "", {}, r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("cannot reach the hub at " + closed), std::string::npos) << err.text();
  EXPECT_EQ(failureKey(err.text()), "transport");

  TestHub hub;
  hub.on("/slow", [](const testing::Seen&) {
    return Answer{200, "{}", std::chrono::milliseconds(1500)};
  });
  // The hub waits 1500 ms against a 200 ms limit, a margin wide enough that a busy machine does
  // not change the outcome.
  HubClient slow = client(hub.url(), 200);
  err = slow.post("/slow", "", {}, r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("did not answer within 200 ms"), std::string::npos) << err.text();
  EXPECT_EQ(failureKey(err.text()), "timeout");  // a hang, in the reports

  // Refused before any connection is tried.
  HubClient remote = client("http://192.0.2.1:9081", 200, {}, true);
  err = remote.post("/x", "", {}, r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("not on a loopback address"), std::string::npos) << err.text();
}

TEST(HubClient, HeaderValuesCannotAddHeaders) {
  TestHub hub;
  HubClient c = client(hub.url());
  Reply r;
  const Error err =
      c.post("/x", "", {{"X-Quorix-Gateway-Key", "key\r\nX-Quorix-Peer: 10.0.0.1"}}, r);
  ASSERT_TRUE(err);
  // Sent as it stands, the CR LF would end the first header and start a second one. An empty
  // record shows that the post failed before any request reached the hub.
  EXPECT_TRUE(hub.seen().empty());
}

}  // namespace
}  // namespace qx::agent
