// The device configuration on the real binary: which files start the device
// listener, which end start-up with status 1, and that both listeners serve
// the device API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/platform/logline/testing/parse.h"
#include "tests/testing/device_hub.h"

namespace qx::devices::test {
namespace {

// The hub's whole stderr for a file it can read but refuses. It is compared exactly, so without a
// log no reason and no value from the file may show.
const char* const kInvalid = "quorix-connect-hub: device configuration invalid\n";
const char* const kUnavailable = "quorix-connect-hub: device configuration unavailable\n";

// Each case starts its own hub on two fresh loopback addresses, probes the device listener, then
// wants exit status 0 and an empty stderr, so a file accepted with a complaint fails too.
TEST(DeviceConfig, FilesThatStartTheDeviceListener) {
  struct Case {
    const char* name;
    std::string text;  // "LISTEN" stands for the device listener's address
  } cases[] = {
      {"extra keys", R"({"registry_key":"rk","gateway_key":"gk","listen":"LISTEN",)"
                     R"("unknown":1,"nested":{"a":[true,null]}})"},
      {"keys in capitals and with initial capitals",
       R"({"REGISTRY_KEY":"rk","Gateway_Key":"gk","Listen":"LISTEN","Registry_URL":"http://x"})"},
      {"only the required keys, in white space",
       " \n{\"registry_key\":\"rk\",\"gateway_key\":"
       "\"gk\",\"listen\":\"LISTEN\"}\n\t "},
      {"a later key wins", R"({"registry_key":"","registry_key":"rk","gateway_key":"gk",)"
                           R"("listen":"LISTEN"})"},
      {"an empty session store", R"({"registry_key":"rk","gateway_key":"gk","listen":"LISTEN",)"
                                 R"("session_store":""})"},
      // The store is first asked by the first request that needs it; until
      // it answers, admission runs on the hub's own windows.
      {"a session store nobody listens on",
       R"({"registry_key":"rk","gateway_key":"gk","listen":"LISTEN",)"
       R"("session_store":"unix:///nonexistent/redis.sock?db=2"})"},
      {"the fewest and the most registry connections",
       R"({"registry_key":"rk","gateway_key":"gk","listen":"LISTEN","registry_connections":1,)"
       R"("Registry_Connections":64})"},
      {"null registry connections and CA file",
       R"({"registry_key":"rk","gateway_key":"gk","listen":"LISTEN","registry_connections":null,)"
       R"("registry_ca_file":null})"},
      {"store capacities for the in-memory stores",
       R"({"registry_key":"rk","gateway_key":"gk","listen":"LISTEN","session_capacity":1,)"
       R"("rate_window_capacity":16777216})"},
      {"a CA file for the registry", R"({"registry_key":"rk","gateway_key":"gk","listen":"LISTEN",)"
                                     R"("registry_ca_file":"CAFILE","registry_connections":8})"},
  };
  // A certificate made for the occasion, as a private CA's would be.
  const devices::testing::FakeRegistry tlsRegistry({.tls = true});
  // Outside the loop because the hub of the CA case reads its file from here. The registry is made
  // only for its certificate: no case points the hub at it.
  TempDir caDir;
  const std::string caFile = caDir.write("ca.pem", tlsRegistry.CertificatePEM());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string service = loopback(), devices = loopback();
    std::string text = c.text;
    // Every case must hold "LISTEN", since replace() throws when find() returns npos. The search
    // heeds case and takes the first hit, so a key written in full capitals would be overwritten
    // in place of its value; the cases write "listen" or "Listen". The 6 is the length of either
    // placeholder.
    text.replace(text.find("LISTEN"), 6, devices);
    if (auto at = text.find("CAFILE"); at != std::string::npos) text.replace(at, 6, caFile);
    HubProcess hub({"-listen", service, "-device-config", dir.write("hub.json", text)});
    ASSERT_TRUE(hub.ready(devices)) << hub.err();
    // Without gateway_source nothing passes the gateway check, while
    // bootstrap paths are served.
    EXPECT_EQ(post(devices, "/exchange/session", "{}").body,
              "{\"error\":{\"code\":\"FORBIDDEN\"}}\n");
    EXPECT_EQ(post(devices, "/bootstrap/unknown", "{}").body,
              "{\"error\":{\"code\":\"NOT_FOUND\"}}\n");
    hub.stop();
    // Waits before stderr is compared, so that lines written while stopping count too.
    EXPECT_EQ(hub.wait(), 0);
    EXPECT_EQ(hub.err(), "");
  }
}

// Goes over one table twice: first with each file as written, where stderr must be the fatal line
// alone, then with a text log switched on, where a line naming the key at fault must precede it if
// the case has one. The files need distinct names, as they share one directory and are written
// while the table is built.
TEST(DeviceConfig, FilesThatEndStartUp) {
  TempDir dir;
  // The members of a valid object without its braces, so that a case can append a member, leave
  // the object open or write it twice.
  const std::string ok = R"("registry_key":"rk","gateway_key":"gk","listen":"127.0.0.1:1")";
  struct Case {
    const char* name;
    std::string path;
    const char* err;
    // With "log":"text" added: the key its one config_invalid line names;
    // nullptr where there is no object to add it to, or no file.
    const char* key;
  } cases[] = {
      {"two objects", dir.write("two.json", "{" + ok + "} {" + ok + "}"), kInvalid, nullptr},
      {"a number for a text",
       dir.write("num.json", R"({"registry_key":7,"gateway_key":"gk",)"
                             R"("listen":"127.0.0.1:1"})"),
       kInvalid, "registry_key"},
      {"empty file", dir.write("empty.json", ""), kInvalid, nullptr},
      {"null", dir.write("null.json", "null"), kInvalid, nullptr},
      {"an array", dir.write("array.json", "[]"), kInvalid, nullptr},
      {"not JSON", dir.write("text.json", "registry_key=rk"), kInvalid, nullptr},
      {"cut off", dir.write("cut.json", "{" + ok), kInvalid, nullptr},
      {"no registry key", dir.write("nork.json", R"({"gateway_key":"gk","listen":":1"})"), kInvalid,
       "registry_key"},
      {"empty gateway key",
       dir.write("nogk.json", R"({"registry_key":"rk","gateway_key":"",)"
                              R"("listen":":1"})"),
       kInvalid, "gateway_key"},
      {"null listen",
       dir.write("nolisten.json", R"({"registry_key":"rk","gateway_key":"gk",)"
                                  R"("listen":null})"),
       kInvalid, "listen"},
      {"a session store that is no URL",
       dir.write("store1.json", "{" + ok + R"(,"session_store":"127.0.0.1:6379"})"), kInvalid,
       "session_store"},
      {"a session store of another scheme",
       dir.write("store2.json", "{" + ok + R"(,"session_store":"http://127.0.0.1:6379"})"),
       kInvalid, "session_store"},
      {"a session store with its password and a bad database",
       dir.write("store3.json", "{" + ok + R"(,"session_store":"redis://:hunter2@h:6379/x"})"),
       kInvalid, "session_store"},
      {"a session store that is a number",
       dir.write("store4.json", "{" + ok + R"(,"session_store":6379})"), kInvalid, "session_store"},
      {"no registry connections", dir.write("rc0.json", "{" + ok + R"(,"registry_connections":0})"),
       kInvalid, "registry_connections"},
      {"too many registry connections",
       dir.write("rc65.json", "{" + ok + R"(,"registry_connections":65})"), kInvalid,
       "registry_connections"},
      {"negative registry connections",
       dir.write("rcneg.json", "{" + ok + R"(,"registry_connections":-1})"), kInvalid,
       "registry_connections"},
      {"a fraction of a connection",
       dir.write("rcfrac.json", "{" + ok + R"(,"registry_connections":2.5})"), kInvalid,
       "registry_connections"},
      {"registry connections as text",
       dir.write("rctext.json", "{" + ok + R"(,"registry_connections":"4"})"), kInvalid,
       "registry_connections"},
      {"a CA file that is missing",
       dir.write("camissing.json",
                 "{" + ok + R"(,"registry_ca_file":")" + dir.path() + "/none.pem\"}"),
       kInvalid, "registry_ca_file"},
      {"a CA file without a certificate",
       dir.write("cajunk.json", "{" + ok + R"(,"registry_ca_file":")" +
                                    dir.write("junk.pem", "not a certificate\n") + "\"}"),
       kInvalid, "registry_ca_file"},
      {"a CA file that is a directory",
       dir.write("cadir.json", "{" + ok + R"(,"registry_ca_file":")" + dir.path() + "\"}"),
       kInvalid, "registry_ca_file"},
      // An invalid log key is invalid like any other value: nothing but the
      // fatal line, as without the key.
      {"a log format of another name", dir.write("logxml.json", "{" + ok + R"(,"log":"xml"})"),
       kInvalid},
      {"a log format in capitals", dir.write("logcaps.json", "{" + ok + R"(,"log":"JSON"})"),
       kInvalid},
      {"an empty log format", dir.write("logempty.json", "{" + ok + R"(,"log":""})"), kInvalid},
      {"a log format that is a number", dir.write("lognum.json", "{" + ok + R"(,"log":1})"),
       kInvalid},
      {"a log level of another name",
       dir.write("loglevel.json", "{" + ok + R"(,"log_level":"verbose"})"), kInvalid, "log_level"},
      {"a log level without a log",
       dir.write("loglevel2.json", "{" + ok + R"(,"log_level":"trace"})"), kInvalid, "log_level"},
      {"missing file", dir.path() + "/missing.json", kUnavailable, nullptr},
      {"a directory", dir.path(), kUnavailable, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string service = loopback();
    HubProcess hub({"-listen", service, "-device-config", c.path});
    EXPECT_EQ(hub.wait(), 1);
    EXPECT_EQ(hub.err(), c.err);
    // Checked before any listener starts.
    EXPECT_FALSE(Client(service).connected());
  }
  // The same files with "log":"text": the fatal line as before, after one
  // line naming the key at fault; no line where the file holds no object.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", with a log");
    // Compares pointers, not text, which works because the table stores the constant itself.
    if (c.err == kUnavailable) continue;  // no file to add the key to
    std::ifstream in(c.path);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto brace = text.find('{');
    // Skips the empty file, null, the array and the plain text; "cut off" and "two objects" do
    // have a brace and go on.
    if (brace == std::string::npos) continue;
    // {"registry_key":7,... becomes {"log":"text","registry_key":7,...; the trailing comma fits
    // because every object in the table has a member. Going first matters for the bad log formats:
    // a later key wins, so a file with "log":"xml" further on still has an invalid log.
    text.insert(brace + 1, R"("log":"text",)");
    HubProcess hub({"-listen", loopback(), "-device-config", dir.write("logged.json", text)});
    EXPECT_EQ(hub.wait(), 1);
    const std::string err = hub.err();
    ASSERT_TRUE(err.ends_with(c.err)) << err;
    // Relies on the ASSERT above: with a shorter err the subtraction would wrap round. What is
    // left is what the log wrote before the fatal line.
    const std::string lines = err.substr(0, err.size() - std::strlen(c.err));
    // Null also covers files with a brace: two objects, or one cut off, yield no log setting to
    // act on, and a bad log format leaves no log to write to. The log format cases omit this
    // member from their initialiser, which makes it null.
    if (!c.key) {
      EXPECT_EQ(lines, "");
      continue;
    }
    // Exactly one newline means lines is not empty, so the size() - 1 below can drop that newline
    // before parsing.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    logline::test::Fields f;
    ASSERT_TRUE(
        logline::test::parseLine(logline::Format::Text, lines.substr(0, lines.size() - 1), f))
        << lines;
    EXPECT_EQ(f["level"], "error");
    EXPECT_EQ(f["event"], "config_invalid");
    EXPECT_EQ(f["key"], c.key);
    EXPECT_TRUE(f["message"].starts_with(std::string(c.key) + ": ")) << f["message"];
    // The Redis URL's password never shows.
    EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  }
}

// How many connections the hub opens to the registry: one per call by
// default, even to a registry that keeps them alive; with
// registry_connections, one for a run of calls, over https with a private CA.
TEST(DeviceConfig, RegistryConnectionsAreKeptOnlyWhenConfigured) {
  struct Case {
    const char* name;
    bool tls;
    std::string extra;  // more keys; "CAFILE" stands for the registry's certificate
    // An expectation, not a setting: true where the calls must share one connection. A CA file
    // alone does not change the default.
    bool shared;
  } cases[] = {
      {"default, http", false, "", false},
      {"a CA file alone, https", true, R"(,"registry_ca_file":"CAFILE")", false},
      {"shared, http", false, R"(,"registry_connections":2)", true},
      {"shared, https", true, R"(,"registry_connections":2,"registry_ca_file":"CAFILE")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry keeps connections alive in every case, so how many it accepts is up to the hub.
    devices::testing::FakeRegistry registry({.tls = c.tls, .keepAlive = true});
    // The refusal travels in the body of a 200; the hub turns this answer, not a failed call, into
    // the 403 expected below.
    registry.Otherwise(devices::testing::Reply::JSON(200, R"({"error":"CONNECT_DEVICE_UNKNOWN"})"));
    TempDir dir;
    std::string extra = c.extra;
    // The file must hold this registry's own certificate, or the hub would have no reason to trust
    // its https connection.
    if (auto at = extra.find("CAFILE"); at != std::string::npos)
      extra.replace(at, 6, dir.write("ca.pem", registry.CertificatePEM()));
    const std::string service = loopback(), devices = loopback();
    // gateway_source is the loopback address the test calls from; together with the gateway key in
    // the header it gets the requests past the gateway check and on to the registry. extra starts
    // with a comma because it follows the listen value.
    HubProcess hub({"-listen", service, "-device-config",
                    dir.write("hub.json", R"({"registry_url":")" + registry.URL() +
                                              R"(","registry_key":"rk","gateway_key":"gk",)"
                                              R"("gateway_source":"127.0.0.1","listen":")" +
                                              devices + "\"" + extra + "}")});
    ASSERT_TRUE(hub.ready(devices)) << hub.err();
    constexpr int kRequests = 5;
    for (int i = 0; i < kRequests; ++i) {
      // A challenge asks the registry for the device first; an unknown one
      // is refused.
      const Reply r = post(devices, "/exchange/challenge", R"({"device_id":"dev-1"})",
                           "X-Quorix-Gateway-Key: gk\r\nX-Quorix-Peer: 10.240.0.2\r\n");
      EXPECT_EQ(r.status, 403) << r.body;
    }
    // Five refused challenges make five registry calls, one each. The registry must then have
    // accepted 5 connections by default and 1 when shared; one is enough despite the limit of 2
    // because the requests run one after another.
    const std::size_t calls = registry.Requests().size();
    EXPECT_EQ(calls, std::size_t{kRequests});
    EXPECT_EQ(registry.Accepted(), c.shared ? 1u : calls);
    hub.stop();
    EXPECT_EQ(hub.wait(), 0);
    EXPECT_EQ(hub.err(), "");
  }
}

// The file is valid, so start-up gets as far as binding. Both listeners are given the same
// address, and the second bind fails inside the one process.
TEST(DeviceConfig, DeviceListenerOnTheServiceAddressEndsWithAddressInUse) {
  TempDir dir;
  const std::string service = loopback();
  HubProcess hub({"-listen", service, "-device-config",
                  dir.write("hub.json", R"({"registry_key":"rk","gateway_key":"gk","listen":")" +
                                            service + "\"}")});
  EXPECT_EQ(hub.wait(), 1);
  EXPECT_EQ(hub.err(),
            "quorix-connect-hub: listen tcp " + service + ": bind: address already in use\n");
}

// Puts the same expectations to both addresses, so a route or header set on just one listener
// fails. No registry runs here: the 400 comes from the hub's own check of the empty object.
TEST(DeviceConfig, BothListenersServeTheDeviceAPIAndTheBaseRoutes) {
  TempDir dir;
  const std::string service = loopback(), devices = loopback();
  HubProcess hub({"-listen", service, "-device-config",
                  dir.write("hub.json", R"({"registry_url":"http://127.0.0.1:9","registry_key":)"
                                        R"("rk","gateway_key":"gk","listen":")" +
                                            devices + "\"}")});
  ASSERT_TRUE(hub.ready(service) && hub.ready(devices)) << hub.err();
  for (const std::string& address : {service, devices}) {
    SCOPED_TRACE(address);
    const Reply r = post(address, "/bootstrap/enroll", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"CONNECT_ENROLLMENT_INVALID\"}}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    Client c(address);
    c.send("GET /healthz HTTP/1.1\r\nHost: hub\r\n\r\n");
    EXPECT_EQ(c.read().body, "{\"status\":\"ok\"}\n");
  }
}

// The limit is 32 * 1024 * 1024 = 33554432 bytes. The body of that size is all spaces, not JSON,
// and still gets NOT_FOUND, so an unknown path is answered without decoding the body.
TEST(DeviceListener, BodyLimitAndTheUnreadSampleBody) {
  TempDir dir;
  const std::string service = loopback(), devices = loopback();
  // The last part needs gateway_source: without it the sample would be refused as FORBIDDEN and
  // never reach the session check.
  HubProcess hub({"-listen", service, "-device-config",
                  dir.write("hub.json", R"({"registry_key":"rk","gateway_key":"gk",)"
                                        R"("gateway_source":"127.0.0.1","listen":")" +
                                            devices + "\"}")});
  ASSERT_TRUE(hub.ready(devices)) << hub.err();
  // Exactly 32 MiB is read (and answered by the dispatch); one byte more is
  // refused and the connection closed.
  // NOLINTNEXTLINE(bugprone-string-constructor): the body limit's size, on purpose
  EXPECT_EQ(post(devices, "/bootstrap/unknown", std::string(33554432, ' ')).body,
            "{\"error\":{\"code\":\"NOT_FOUND\"}}\n");
  {
    Client c(devices);
    c.send("POST /bootstrap/unknown HTTP/1.1\r\nHost: hub\r\nContent-Length: 33554433\r\n\r\n");
    c.send(std::string(33554433, ' '));  // NOLINT(bugprone-string-constructor): limit + 1
    const Reply r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"CONNECT_PAYLOAD_TOO_LARGE\"}}\n");
    // Body bytes left unread on a kept connection would be taken for the next request, so the
    // refusal has to end it.
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  // A sample without a session is answered before its body arrives: only the
  // headers of a 40 MB request are ever sent.
  Client c(devices);
  // 40000000 is above the 33554432 limit too, so a 401 instead of a 413 shows that the session is
  // checked before the length is judged. No body byte follows, so a server that waited for the
  // body would not answer.
  c.send(
      "POST /exchange/sample HTTP/1.1\r\nHost: hub\r\nContent-Length: 40000000\r\n"
      "X-Quorix-Gateway-Key: gk\r\nX-Quorix-Peer: 10.240.0.2\r\n"
      "Authorization: Bearer not-a-session\r\n\r\n");
  const Reply r = c.read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"CONNECT_SESSION_REQUIRED\"}}\n");
}

}  // namespace
}  // namespace qx::devices::test
