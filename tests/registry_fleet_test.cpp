// The fleet as an operator sees it from the command line: a serve with
// -fleet opens incidents on its own, and "fleet" and "incidents list" show
// the devices and miners by status, per site, and the incidents; "miners
// list" shows one device's miners.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/testing/test_client.h"
#include "tests/testing/registry_process.h"

namespace qx::registry {
namespace {

using namespace process;
using namespace std::chrono_literals;

std::string codeAt(const std::string& db, const std::string& site) {
  const std::string out = admin({"code", "create", "-db", db, "-json", "-site-id", site});
  const size_t at = out.find("\"code\":\"");
  return at == std::string::npos ? "" : out.substr(at + 8, 43);
}

// A sample of the given miners' JSON texts.
std::string sampleBody(const std::string& id, int seq, const std::string& miners) {
  return R"({"device_id":")" + id + R"(","sample":{"sequence":)" + std::to_string(seq) +
         R"(,"at":"2024-05-01T10:00:00Z","miners":[)" + miners + "]}}";
}

std::string minerJSON(const std::string& serial, double hashrate, double temp) {
  return R"({"id":"","address":"","serial":")" + serial + R"(","power_watts":3000,)" +
         R"("available":true,"hashrate_th":)" + std::to_string(hashrate) + R"(,"temperature":)" +
         std::to_string(temp) + R"(,"at":"2024-05-01T10:00:00Z"})";
}

std::string timeTextOf(const Time& t) {
  std::string s;
  appendRFC3339(s, t);
  return s;
}

HTTPReply post(int port, const std::string& action, const std::string& body) {
  return exchange(port, "POST", "/quorix/internal/bpi/" + action, {bearer()}, body);
}

TEST(RegistryFleet, ServeOpensIncidentsAndTheCommandsShowTheFleet) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string north = codeAt(db, "north"), south = codeAt(db, "south");
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0", "-fleet",
                                  "-incident-confirm", "0", "-hot-at", "80"},
                                 keyEnv());
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  ASSERT_EQ(post(port, "enroll", enrollBody(north, "dev-n")).status, 200);
  ASSERT_EQ(post(port, "enroll", enrollBody(south, "dev-s")).status, 200);
  // Samples placed at their receive time (their own is long past): both
  // devices online; one miner of dev-n at 81 degrees is hot with -hot-at 80.
  ASSERT_EQ(post(port, "sample",
                 sampleBody("dev-n", 1, minerJSON("a", 100, 60) + "," + minerJSON("b", 90, 81)))
                .status,
            200);
  ASSERT_EQ(post(port, "sample", sampleBody("dev-s", 1, minerJSON("c", 50, 60))).status, 200);
  const std::string line = server.awaitErrLine("event=incidents", kHang);
  EXPECT_NE(line.find("opened=1 resolved=0"), std::string::npos) << server.err();
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(kHang), 0) << server.err();

  const Outcome open = command({"incidents", "list", "-db", db, "-open", "-json"});
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_NE(
      open.out.find(R"("kind":"hot","device_id":"dev-n","miner":"serial:b","site_id":"north")"),
      std::string::npos)
      << open.out;
  EXPECT_NE(open.out.find(R"("resolved":null)"), std::string::npos) << open.out;
  const Outcome southOnly = command({"incidents", "list", "-db", db, "-site", "south"});
  EXPECT_EQ(southOnly.out, "no incidents\n");
  const Outcome text = command({"incidents", "list", "-db", db});
  EXPECT_NE(text.out.find("hot   dev-n   serial:b"), std::string::npos) << text.out;

  // fleet, at the default thresholds: the miner at 81 degrees is ok.
  const Outcome fleet = command({"fleet", "-db", db, "-json"});
  ASSERT_EQ(fleet.status, 0) << fleet.err;
  for (const char* want : {
           R"("fleet":{"devices":{"offline":0,"online":2,"revoked":0,"stale":0},)"
           R"("miners":{"degraded":0,"down":0,"hot":0,"ok":3,"serial_conflict":0,"unknown":0},)"
           R"("hashrate_th":240,"power_w":9000})",
           R"({"site_id":"north","devices":{"offline":0,"online":1,)",
           R"({"site_id":"south","devices":{"offline":0,"online":1,)",
       }) {
    EXPECT_NE(fleet.out.find(want), std::string::npos) << want << "\nin " << fleet.out;
  }
  // devices list: status and when the newest sample counts (its receive
  // time here, today).
  const Outcome devices = command({"devices", "list", "-db", db});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_NE(devices.out.find("STATUS  LAST SEEN"), std::string::npos) << devices.out;
  EXPECT_EQ(std::count(devices.out.begin(), devices.out.end(), '\n'), 3) << devices.out;
  const std::string today = timeTextOf(Time::now().utc()).substr(0, 10);
  for (const char* id : {"dev-n", "dev-s"}) {
    const size_t row = devices.out.find(id);
    ASSERT_NE(row, std::string::npos) << devices.out;
    const std::string line = devices.out.substr(row, devices.out.find('\n', row) - row);
    EXPECT_NE(line.find("online  " + today), std::string::npos) << line;
  }
  const Outcome hot = command({"fleet", "-db", db, "-hot-at", "80"});
  EXPECT_NE(hot.out.find("(fleet)  240.0"), std::string::npos) << hot.out;
  EXPECT_NE(hot.out.find("hot=1"), std::string::npos) << hot.out;
  // The miners of a device not heard from (for over a second here) are
  // unknown.
  std::this_thread::sleep_for(1500ms);
  const Outcome later = command({"fleet", "-db", db, "-stale-after", "1s", "-offline-after", "1s"});
  EXPECT_NE(later.out.find("offline=2 online=0"), std::string::npos) << later.out;
  EXPECT_NE(later.out.find("unknown=3"), std::string::npos) << later.out;
  ASSERT_EQ(command({"device", "revoke", "-db", db, "dev-s"}).status, 0);
  const Outcome gone =
      command({"devices", "list", "-db", db, "-stale-after", "1s", "-offline-after", "1s"});
  EXPECT_NE(gone.out.find("offline  " + today), std::string::npos) << gone.out;
  EXPECT_NE(gone.out.find("revoked  " + today), std::string::npos) << gone.out;

  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {{"serve", "-db", db, "-listen", "127.0.0.1:0", "-hot-at", "80"}, 2, "need -fleet"},
      {{"serve", "-db", db, "-listen", "127.0.0.1:0", "-fleet", "-incident-confirm", "x"},
       2,
       "invalid -incident-confirm"},
      {{"fleet", "-db", db, "-degraded-below", "2"}, 1, "invalid -degraded-below"},
      {{"fleet", "-db", db, "-stale-after", "10m", "-offline-after", "5m"},
       1,
       "-offline-after must not be shorter"},
  };
  for (const auto& r : refused) {
    const Outcome o = command(r.args, keyEnv());
    EXPECT_EQ(o.status, r.status) << r.says;
    EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
  }
}

TEST(RegistryFleet, MinersListShowsOneDevicesMinersWithTheirStatus) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string north = codeAt(db, "north");
  {
    ChildProcess server =
        registry({"serve", "-db", db, "-listen", "127.0.0.1:0", "-fleet"}, keyEnv());
    const int port = listeningPort(server);
    ASSERT_GT(port, 0) << server.err();
    ASSERT_EQ(post(port, "enroll", enrollBody(north, "dev-n")).status, 200);
    ASSERT_EQ(post(port, "enroll", enrollBody(codeAt(db, "north"), "quiet")).status, 200);
    // The sample is derived in its own transaction: done once answered.
    ASSERT_EQ(post(port, "sample",
                   sampleBody("dev-n", 1, minerJSON("a", 100, 60) + "," + minerJSON("b", 90, 81)))
                  .status,
              200);
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(kHang), 0) << server.err();
  }
  const std::string today = timeTextOf(Time::now().utc()).substr(0, 10);

  const Outcome text = command({"miners", "list", "-db", db, "-hot-at", "80", "dev-n"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3) << text.out;
  for (const std::string& want :
       {std::string(
            "KEY       MODEL  STATUS  HASHRATE TH/S  AVERAGE TH/S  TEMP C  POWER W  LAST SEEN"),
        "serial:a  -      ok      100.0          100.0         60.0    3000.0   " + today,
        "serial:b  -      hot     90.0           90.0          81.0    3000.0   " + today}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\nin\n" << text.out;
  }
  const Outcome json = command({"miners", "list", "-db", db, "-json", "dev-n"});
  ASSERT_EQ(json.status, 0) << json.err;
  for (const char* want : {
           R"("device_id":"dev-n","device_status":"online","miners":[{"key":"serial:a",)",
           R"("serial":"b","status":"ok","error":"","hashrate_th":90,"hashrate_avg_th":90,)"
           R"("temperature":81,"power_w":3000,"first_seen":")",
       }) {
    EXPECT_NE(json.out.find(want), std::string::npos) << want << "\nin " << json.out;
  }
  EXPECT_EQ(command({"miners", "list", "-db", db, "quiet"}).out, "no miners\n");

  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {{"miners", "list", "-db", db, "nobody"}, 1, "no such device: nobody"},
      {{"miners", "list", "-db", db}, 2, "miners list takes one device id"},
      {{"miners", "list", "-db", db, "-hot-at", "hot", "dev-n"}, 1, "invalid -hot-at"},
  };
  for (const auto& r : refused) {
    const Outcome o = command(r.args);
    EXPECT_EQ(o.status, r.status) << r.says;
    EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace qx::registry
