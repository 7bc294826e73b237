// The hub binary as a process: options and exit statuses, the fatal line,
// signals and shutdown, and the base routes byte for byte over a socket.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "build_info.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/testing/child_process.h"

namespace {

using namespace std::chrono_literals;
using qx::http::test::Client;
using qx::http::test::freePort;
using qx::http::test::get;
using qx::http::test::kHang;
using qx::http::test::Reply;
using qx::http::test::waitFor;

const std::string kBinary = QX_HUB_BINARY;

std::string usage() {
  return "Usage of " + kBinary +
         ":\n"
         "  -device-config string\n"
         "    \tPrivate device API configuration\n"
         "  -listen string\n"
         "    \tHTTP listen address (default \"127.0.0.1:9080\")\n";
}

// The hub started with args; stdout and stderr are captured.
class Hub : public qx::test::ChildProcess {
 public:
  explicit Hub(const std::vector<std::string>& args) : ChildProcess(kBinary, args) {}
  // The exit status (128 + signal for a killed process), or -1 when the hub
  // is still running after limit.
  int wait(std::chrono::milliseconds limit = kHang) { return ChildProcess::wait(limit); }
};

// Waits until address accepts connections (false if the hub ends first).
bool ready(Hub& hub, const std::string& address) {
  return waitFor([&] { return !hub.running() || Client(address).connected(); }) && hub.running();
}

struct Started {
  std::string address;
  std::unique_ptr<Hub> hub;
};

Started startHub(std::vector<std::string> extra = {}) {
  Started s;
  s.address = "127.0.0.1:" + std::to_string(freePort());
  std::vector<std::string> args{"-listen", s.address};
  args.insert(args.end(), extra.begin(), extra.end());
  s.hub = std::make_unique<Hub>(args);
  EXPECT_TRUE(ready(*s.hub, s.address));
  return s;
}

TEST(HubProcess, OptionParserExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage()},
      {{"-help"}, 0, usage()},
      {{"--h"}, 0, usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage()},
      {{"-listen", ":1", "--bogus=1"}, 2, "flag provided but not defined: -bogus\n" + usage()},
      {{"-listen"}, 2, "flag needs an argument: -listen\n" + usage()},
      {{"extra"}, 1, "quorix-connect-hub: unexpected arguments\n"},
      {{"-listen", "127.0.0.1:1", "extra"}, 1, "quorix-connect-hub: unexpected arguments\n"},
      {{"--", "-listen", "127.0.0.1:1"}, 1, "quorix-connect-hub: unexpected arguments\n"},
      {{"-device-config", "/nonexistent/hub.json"},
       1,
       "quorix-connect-hub: device configuration unavailable\n"},
      {{"-listen", "127.0.0.1"},
       1,
       "quorix-connect-hub: listen tcp: address 127.0.0.1: missing port in address\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Hub hub(c.args);
    EXPECT_EQ(hub.wait(), c.status);
    EXPECT_EQ(hub.err(), c.err);
    EXPECT_EQ(hub.out(), "");
  }
}

TEST(HubProcess, AddressInUseEndsAtOnce) {
  // Occupy a port, then ask the hub to listen there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Hub hub({"-listen", address});
  EXPECT_EQ(hub.wait(), 1);
  EXPECT_EQ(hub.err(),
            "quorix-connect-hub: listen tcp " + address + ": bind: address already in use\n");
  ::close(fd);
}

TEST(HubProcess, SigtermWithoutRequestsExitsSilently) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // An empty -device-config is the same as none.
    Started s = startHub({"-device-config", ""});
    Client idle(s.address);  // an idle keep-alive connection does not hold the exit
    idle.send(get("/healthz"));
    EXPECT_EQ(idle.read().status, 200);
    s.hub->signal(sig);
    EXPECT_EQ(s.hub->wait(), 0);
    EXPECT_EQ(s.hub->err(), "");
    EXPECT_EQ(s.hub->out(), "");
  }
}

TEST(HubProcess, SecondSignalDuringShutdownIsIgnored) {
  Started s = startHub();
  // A request whose header is half sent keeps the shutdown waiting.
  Client c(s.address);
  c.send("GET /healthz HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  s.hub->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  s.hub->signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(s.hub->running());
  c.send("Host: test\r\n\r\n");
  Reply r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(s.hub->wait(), 0);
  EXPECT_EQ(s.hub->err(), "");
}

TEST(HubProcess, BaseRoutesOverTheWire) {
  Started s = startHub();
  Client c(s.address);
  const std::string build = std::string("{\"version\":\"") + QX_VERSION + "\",\"commit\":\"" +
                            QX_COMMIT + "\",\"goos\":\"linux\",\"goarch\":\"amd64\"}";
  struct Case {
    std::string request;
    int status;
    std::string contentType, body;
    bool head = false;
  } cases[] = {
      {get("/healthz"), 200, "application/json; charset=utf-8", "{\"status\":\"ok\"}\n"},
      {get("/readyz"), 200, "application/json; charset=utf-8", "{\"status\":\"ready\"}\n"},
      {get("/api/v1/system"), 200, "application/json; charset=utf-8",
       "{\"service\":\"quorix-connect-hub\",\"build\":" + build + "}\n"},
      {"HEAD /readyz HTTP/1.1\r\nHost: t\r\n\r\n", 200, "application/json; charset=utf-8", "",
       true},
      {"POST /bootstrap/enroll HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}", 404,
       "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    c.send(k.request);
    Reply r = k.head ? c.read(true) : c.read();
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    // Exactly these headers, each once.
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected{"Cache-Control", "Content-Length", "Content-Type",
                                            "Date", "X-Content-Type-Options"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(r.header("Content-Type"), k.contentType);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    if (k.head) {
      EXPECT_EQ(r.header("Content-Length"), "19");
    }
    EXPECT_TRUE(std::regex_match(
        r.header("Date"),
        std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")))
        << r.header("Date");
  }
  s.hub->signal(SIGTERM);
  EXPECT_EQ(s.hub->wait(), 0);
}

TEST(HubProcess, EmptyListenMeansEveryInterfacePort80) {
  Hub hub({"-listen", ""});
  if (!ready(hub, "127.0.0.1:80")) {
    const int status = hub.wait();
    const std::string err = hub.err();
    if (status == 1 && err.find("listen tcp :80: bind:") != std::string::npos) GTEST_SKIP() << err;
    FAIL() << "status " << status << ": " << err;
  }
  for (const char* address : {"127.0.0.1:80", "[::1]:80"}) {
    Client c(address);
    if (!c.connected()) continue;  // no IPv6 loopback here
    c.send(get("/healthz"));
    EXPECT_EQ(c.read().body, "{\"status\":\"ok\"}\n") << address;
  }
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

// A device configuration whose registry is never reached.
std::string writeDeviceConfig(const std::string& listen) {
  char path[] = "/tmp/hub-config-XXXXXX";
  const int fd = ::mkstemp(path);
  const std::string text =
      "{\"registry_url\":\"http://127.0.0.1:9\",\"registry_key\":\"rk\",\"gateway_key\":\"gk\","
      "\"gateway_source\":\"127.0.0.1\",\"listen\":\"" +
      listen + "\"}";
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return path;
}

// The hub with a device configuration and both listeners up. skip says why
// the test cannot run (a build without the device API), error why the hub
// did not start.
struct WithDevices {
  std::string address, mesh, skip, error;
  std::unique_ptr<Hub> hub;
};

WithDevices startWithDevices() {
  WithDevices d;
  d.mesh = "127.0.0.1:" + std::to_string(freePort());
  d.address = "127.0.0.1:" + std::to_string(freePort());
  const std::string config = writeDeviceConfig(d.mesh);
  d.hub = std::make_unique<Hub>(
      std::vector<std::string>{"-listen", d.address, "-device-config", config});
  const bool up = ready(*d.hub, d.address) && ready(*d.hub, d.mesh);
  std::remove(config.c_str());
  if (!up) {
    d.hub->wait();
    d.error = d.hub->err();
    if (d.error == "quorix-connect-hub: device configuration unavailable\n")
      d.skip = "built without the device API";
  }
  return d;
}

TEST(HubProcess, DeviceListenerOnTheServiceAddressFailsTheStart) {
  const std::string address = "127.0.0.1:" + std::to_string(freePort());
  const std::string config = writeDeviceConfig(address);
  Hub hub({"-listen", address, "-device-config", config});
  const int status = hub.wait();
  std::remove(config.c_str());
  const std::string err = hub.err();
  if (err == "quorix-connect-hub: device configuration unavailable\n")
    GTEST_SKIP() << "built without the device API";
  // Whichever listener binds second fails, and the process ends with it.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "quorix-connect-hub: listen tcp " + address + ": bind: address already in use\n");
}

TEST(HubProcess, BothListenersStopAcceptingAtTheSignal) {
  WithDevices d = startWithDevices();
  if (!d.skip.empty()) GTEST_SKIP() << d.skip;
  ASSERT_TRUE(d.error.empty()) << d.error;
  Hub& hub = *d.hub;
  const std::string &address = d.address, &mesh = d.mesh;
  // Connections on either listener that never send a byte, and a request
  // half sent on the service listener, which keeps its shutdown waiting.
  Client silentService(address), silentMesh(mesh);
  Client busy(address);
  busy.send("GET /healthz HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  hub.signal(SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !Client(address).connected(); }));
  // The device listener stopped with it (its acceptor closes on its own
  // thread, a moment later under load), although the service listener is
  // still waiting for its request.
  EXPECT_TRUE(waitFor([&] { return !Client(mesh).connected(); }));
  EXPECT_TRUE(hub.running());
  EXPECT_TRUE(silentService.closedByServer());
  busy.send("Host: t\r\n\r\n");
  Reply r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(silentMesh.closedByServer());
  EXPECT_EQ(hub.wait(), 0);
  EXPECT_EQ(hub.err(), "");
}

TEST(HubProcess, StalledUploadOnTheDeviceListenerIsCut) {
  WithDevices d = startWithDevices();
  if (!d.skip.empty()) GTEST_SKIP() << d.skip;
  ASSERT_TRUE(d.error.empty()) << d.error;
  Hub& hub = *d.hub;
  const std::string& mesh = d.mesh;
  // One byte of a 200-byte body, then nothing: the device listener's
  // minimum rate gives the slot back long before its 30 s read time-out.
  Client stalled(mesh);
  stalled.send(
      "POST /bootstrap/enroll HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 200\r\n\r\n{");
  Reply r = stalled.read();
  if (r.body == "404 page not found\n") GTEST_SKIP() << "the device API is not present";
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(stalled.closedByServer());
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(), 0);
}

TEST(HubProcess, RequestStillRunningAtTheDeadlineMakesTheExitFail) {
  WithDevices d = startWithDevices();
  if (!d.skip.empty()) GTEST_SKIP() << d.skip;
  ASSERT_TRUE(d.error.empty()) << d.error;
  Hub& hub = *d.hub;
  const std::string& address = d.address;
  {
    Client probe(address);
    probe.send("POST /bootstrap/enroll HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
    if (probe.read().body == "404 page not found\n")
      GTEST_SKIP() << "the device API is not present";
  }
  // An enrollment whose body trickles in, one byte every 200 ms: the hub is
  // still reading it when the 10-second shutdown deadline passes.
  Client slow(address);
  slow.send(
      "POST /bootstrap/enroll HTTP/1.1\r\nHost: t\r\nContent-Type: "
      "application/json\r\nContent-Length: 200\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      slow.send(" ");
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  hub.signal(SIGTERM);
  const int status = hub.wait(kHang + 10s);  // the deadline itself is 10 s
  stop = true;
  trickle.join();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(hub.err(), "quorix-connect-hub: context deadline exceeded\n");
}

}  // namespace
