// The whole system under a schedule of faults while a simulated fleet runs:
// two hubs sharing one redis-server, two registry processes (serve -fleet) on
// one PostgreSQL server, fault proxies between the hubs and Redis and between
// the hubs and the registries, and the device simulator over both hubs. Each
// fault is brought, held, healed, and the seconds until samples flow again are
// measured; then what must hold after all of it is checked and the figures are
// printed: every acknowledged sample stored exactly once, no code used twice,
// nothing acknowledged after a revocation, every device still in service
// sending again, no process dead but those killed, each hub's memory and
// descriptors back where they were, and only documented refusals.
//
// The short form (CTest, label soak) holds each fault a few seconds, once.
// QX_SOAK_MINUTES=T (./dev soak --minutes T) runs the long form: faults held
// 10 to 15 s, the schedule repeated for T minutes and at least three times.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/json/json.h"
#include "internal/platform/redis/testing/test_server.h"
#include "internal/platform/testing/child_process.h"
#include "internal/platform/testing/fault_proxy.h"
#include "internal/platform/testing/postgres_server.h"
#include "internal/platform/testing/temp_dir.h"
#include "tests/testing/tcp_sockets.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http::test::freePort;
using test::ChildProcess;
using test::FaultProxy;

const std::string kBin = QX_BIN_DIR;
constexpr auto kHang = 60s;
constexpr char kRegistryKey[] = "soak-registry-key-0123456789abcdef0123";
constexpr char kGatewayKey[] = "soak-gateway-key-0123456789abcdef";
constexpr char kGatewayPublic[] = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr char kRedisPassword[] = "soak-redis-password-0123456789";

// How long and how often: the short form for CTest, the long one on request.
struct Plan {
  int rounds = 1;
  std::chrono::seconds minutes{0};  // the long form repeats rounds until this has passed
  std::chrono::milliseconds hold{3s}, freeze{3s}, pause{1s}, warmUp{15s};
  int devices = 100, lateDevices = 10, miners = 3, interval = 2;
};

Plan plan() {
  Plan p;
  if (const char* m = std::getenv("QX_SOAK_MINUTES"); m != nullptr && std::atoi(m) > 0) {
    p.rounds = 3;
    p.minutes = std::chrono::minutes(std::atoi(m));
    p.hold = 10s;
    p.freeze = 15s;
    p.pause = 3s;
    p.warmUp = 30s;
    p.devices = 200;
    p.lateDevices = 20;
    p.miners = 5;
    p.interval = 1;
  }
  return p;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

bool accepting(int port) {
  return http::test::Client("127.0.0.1:" + std::to_string(port)).connected();
}

// One ledger line of the simulator.
struct LedgerLine {
  std::string Device, SHA256;
  int64_t Sequence = 0;
};
struct PhaseOut {
  std::string Name;
  uint64_t Attempted = 0, OK = 0;
  std::map<std::string, uint64_t> Failures;
};
struct SimOut {
  uint64_t Acknowledged = 0, Enrolled = 0;
  std::vector<PhaseOut> Phases;
  std::map<std::string, uint64_t> Refusals;
  std::vector<std::string> Stuck;
};

}  // namespace
}  // namespace qx

namespace qx::json {
template <>
struct Fields<LedgerLine> {
  static constexpr auto list =
      std::tuple{field("device", &LedgerLine::Device), field("sequence", &LedgerLine::Sequence),
                 field("sha256", &LedgerLine::SHA256)};
};
template <>
struct Fields<PhaseOut> {
  static constexpr auto list =
      std::tuple{field("name", &PhaseOut::Name), field("attempted", &PhaseOut::Attempted),
                 field("ok", &PhaseOut::OK), field("failures", &PhaseOut::Failures)};
};
template <>
struct Fields<SimOut> {
  static constexpr auto list =
      std::tuple{field("acknowledged", &SimOut::Acknowledged), field("enrolled", &SimOut::Enrolled),
                 field("phases", &SimOut::Phases), field("refusals", &SimOut::Refusals),
                 field("stuck", &SimOut::Stuck)};
};
}  // namespace qx::json

namespace qx {
namespace {

// Rows of a query on the soak's database (constant SQL only: nothing from
// outside reaches it).
std::vector<std::vector<std::string>> query(const std::string& conninfo, const char* sql) {
  std::vector<std::vector<std::string>> rows;
  PGconn* pg = PQconnectdb(conninfo.c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    ADD_FAILURE() << "connect: " << PQerrorMessage(pg);
  } else {
    PGresult* r = PQexec(pg, sql);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(pg);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
        rows.push_back(std::move(row));
      }
    }
    PQclear(r);
  }
  PQfinish(pg);
  return rows;
}

// Runs constant SQL that returns no rows.
void execute(const std::string& conninfo, const char* sql) {
  PGconn* pg = PQconnectdb(conninfo.c_str());
  PGresult* r = PQexec(pg, sql);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(pg);
  PQclear(r);
  PQfinish(pg);
}

// Challenges leave no trace once consumed: a trigger of the soak's own notes
// every one issued and every one deleted, in the same transaction, so that a
// nonce issued or consumed twice shows afterwards.
constexpr char kNoteChallenges[] =
    "CREATE TABLE soak_challenges (nonce TEXT NOT NULL, op TEXT NOT NULL);"
    "CREATE FUNCTION soak_note_challenge() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "INSERT INTO soak_challenges VALUES (CASE WHEN TG_OP = 'DELETE' THEN OLD.nonce "
    "ELSE NEW.nonce END, TG_OP); RETURN NULL; END $$;"
    "CREATE TRIGGER soak_note_challenge AFTER INSERT OR DELETE ON challenges "
    "FOR EACH ROW EXECUTE FUNCTION soak_note_challenge();";

// What /proc says of a process: resident memory and open descriptors.
struct Footprint {
  long rssKiB = 0;
  int fds = 0;
};
// The TCP sockets of the machine whose local port is port and that are not
// listening, by inode: the connections accepted on that port.
std::set<std::string> acceptedOn(int port) {
  std::set<std::string> inodes;
  for (const test::TcpSocket& s : test::tcpSockets()) {
    if (!s.listening && s.localPort == port) inodes.insert(s.inode);
  }
  return inodes;
}

// Its descriptors but the devices' connections (how many of those a hub
// holds is the simulator's affair: its workers keep theirs open).
Footprint footprintNow(pid_t pid, int devicePort) {
  Footprint f;
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::atol(line.c_str() + 6);
  }
  const std::set<std::string> devices = acceptedOn(devicePort);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string link = std::filesystem::read_symlink(it->path(), ec).string();
    if (link.starts_with("socket:[") && devices.count(link.substr(8, link.size() - 9))) continue;
    ++f.fds;
  }
  return f;
}

// The footprint over two seconds: the least count of descriptors (a call in
// flight holds a registry connection of its own) and the last RSS.
Footprint footprint(pid_t pid, int devicePort) {
  Footprint least = footprintNow(pid, devicePort);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    const Footprint f = footprintNow(pid, devicePort);
    least.fds = std::min(least.fds, f.fds);
    least.rssKiB = f.rssKiB;
  }
  return least;
}

// A refusal a device may see while parts of the system are away: the
// catalogue's 503s that say a part is unavailable or not ready or answered
// badly, or that every slot is taken; a session gone (401); and on the
// challenge and proof paths the 403s a hub answers while its registry is
// away. "transport" is a hub that was killed or reset under the device.
bool documented(const std::string& phase, const std::string& key) {
  for (const devices::CodeInfo& c : devices::kCatalogue) {
    if (c.text != key) continue;
    if (c.status == 401) return true;
    if (c.status == 503)
      return key.find("UNAVAILABLE") != std::string::npos ||
             key.find("NOT_READY") != std::string::npos ||
             key.find("RESPONSE_INVALID") != std::string::npos || key == "CONNECT_API_CAPACITY";
    if (key == "CONNECT_DEVICE_REVOKED") return true;  // final on samples: revoked devices only
    if (key == "CONNECT_CHALLENGE_INVALID") return phase != "sample";
    return false;
  }
  return key == "transport";
}

class FleetSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::string(QX_REDIS_SERVER), "") << "redis-server is missing (./dev installs it)";
    // Commits synchronous as in production: an immediate shutdown is a crash,
    // and a commit the server had not yet written would be lost with it.
    const Error started = postgres_.start({.fsync = true});
    ASSERT_TRUE(started.ok()) << started.text();
    ASSERT_TRUE(postgres_.newDatabase(db_).ok());
    redisPort_ = freePort();
    redis_ = std::make_unique<redis::test::TestServer>(
        redis::test::TestServer::Options{.password = kRedisPassword, .tcpPort = redisPort_});
    ASSERT_TRUE(redis_->running()) << "redis-server did not start";
    ASSERT_TRUE(redisProxy_.start({.targetPort = redisPort()}).ok());
    writeFile(dir_.file("registry.key"), std::string(kRegistryKey) + "\n");
    for (int i = 0; i < 2; ++i) {
      registryPort_[i] = freePort();
      ASSERT_TRUE(registryProxy_[i].start({.targetPort = registryPort_[i]}).ok());
      startRegistry(i);
      if (HasFatalFailure()) return;
    }
    execute(db_, kNoteChallenges);
    for (int i = 0; i < 2; ++i) {
      servicePort_[i] = freePort();
      devicePort_[i] = freePort();
      writeFile(dir_.file("hub-" + std::to_string(i) + ".json"),
                std::string("{\"registry_url\":\"http://127.0.0.1:") +
                    std::to_string(registryProxy_[i].port()) + "\",\"registry_key\":\"" +
                    kRegistryKey + "\",\"gateway_key\":\"" + kGatewayKey +
                    "\",\"gateway_endpoint\":\"203.0.113.10:20580\",\"gateway_public_key\":\"" +
                    kGatewayPublic + "\",\"gateway_source\":\"127.0.0.1\",\"listen\":\"127.0.0.1:" +
                    std::to_string(devicePort_[i]) + "\",\"session_store\":\"redis://:" +
                    kRedisPassword + "@127.0.0.1:" + std::to_string(redisProxy_.port()) + "\"}");
      startHub(i);
      if (HasFatalFailure()) return;
    }
    writeFile(dir_.file("gateway.key"), std::string(kGatewayKey) + "\n");
  }

  void TearDown() override {
    for (auto* p :
         {&simulator_, &lateSimulator_, &hub_[0], &hub_[1], &registry_[0], &registry_[1]}) {
      if (*p && (*p)->running()) {
        (*p)->signal(SIGCONT);
        (*p)->signal(SIGTERM);
        if ((*p)->wait(kHang) < 0) (*p)->signal(SIGKILL);
      }
    }
    redisProxy_.stop();
    for (auto& p : registryProxy_) p.stop();
    if (HasFailure()) {
      dir_.keep();
      std::fprintf(stderr, "logs kept in %s\n", dir_.path().c_str());
    }
  }

  int redisPort() const { return redisPort_; }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, const std::string& log) {
    ChildProcess::Options o;
    o.outFile = dir_.file(log + ".out");
    o.errFile = dir_.file(log + ".err");
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return std::make_unique<ChildProcess>(program, argv, std::move(o));
  }

  void awaitPort(ChildProcess& p, int port, const std::string& what) {
    const auto end = Clock::now() + kHang;
    while (!accepting(port)) {
      ASSERT_TRUE(p.running()) << what << " ended with status " << p.wait(kHang);
      ASSERT_LT(Clock::now(), end) << what << " does not listen";
      std::this_thread::sleep_for(20ms);
    }
  }

  void startRegistry(int i) {
    const std::string name = "registry-" + std::to_string(i);
    registry_[i] = start({kBin + "/quorix-registry", "serve", "-fleet", "-listen",
                          "127.0.0.1:" + std::to_string(registryPort_[i]), "-db", db_, "-key-file",
                          dir_.file("registry.key"), "-sample-max-count", "0"},
                         name + "-" + std::to_string(++starts_[name]));
    awaitPort(*registry_[i], registryPort_[i], name);
  }

  void startHub(int i) {
    const std::string name = "hub-" + std::to_string(i);
    hub_[i] = start(
        {kBin + "/quorix-connect-hub", "-listen", "127.0.0.1:" + std::to_string(servicePort_[i]),
         "-device-config", dir_.file(name + ".json")},
        name + "-" + std::to_string(++starts_[name]));
    awaitPort(*hub_[i], servicePort_[i], name);
    awaitPort(*hub_[i], devicePort_[i], name + "'s device listener");
  }

  std::string newCodes(int n) {
    std::string codes;
    for (int i = 0; i < n; ++i) {
      const auto p = start(
          {kBin + "/quorix-registry", "code", "create", "-db", db_, "-json", "-log-level", "warn"},
          "code");
      EXPECT_EQ(p->wait(kHang), 0);
      const std::string out = p->out();
      const auto at = out.find("\"code\":\"");
      if (at != std::string::npos)
        codes += out.substr(at + 8, out.find('"', at + 8) - at - 8) + "\n";
    }
    return codes;
  }

  std::unique_ptr<ChildProcess> simulate(const std::string& name, int devices) {
    writeFile(dir_.file(name + "-codes.txt"), newCodes(devices));
    const Plan p = plan();
    // A request deadline above the longest freeze: a frozen hub only delays
    // its answers, so "timeout" in the report is a hang.
    return start({kBin + "/quorix-device",
                  "--json",
                  "--timeout",
                  "60",
                  "simulate",
                  "--hub",
                  "http://127.0.0.1:" + std::to_string(devicePort_[0]) +
                      ",http://127.0.0.1:" + std::to_string(devicePort_[1]),
                  "--gateway-key-file",
                  dir_.file("gateway.key"),
                  "--codes",
                  dir_.file(name + "-codes.txt"),
                  "--state-dir",
                  dir_.file(name),
                  "--devices",
                  std::to_string(devices),
                  "--miners",
                  std::to_string(p.miners),
                  "--interval",
                  std::to_string(p.interval),
                  "--live",
                  "10",
                  "--duration",
                  "0"},
                 name);
  }

  // Every ledger line of both simulators.
  std::vector<LedgerLine> ledger() {
    std::vector<LedgerLine> all;
    for (const char* name : {"fleet", "late"}) {
      std::istringstream lines(slurp(dir_.file(std::string(name) + "/ledger")));
      for (std::string line; std::getline(lines, line);) {
        LedgerLine l;
        if (json::decode(line, l, json::Mode::Lenient)) continue;  // a line being written
        all.push_back(std::move(l));
      }
    }
    return all;
  }

  std::size_t ledgerSize() {
    std::size_t n = 0;
    for (const char* name : {"fleet", "late"}) {
      const std::string text = slurp(dir_.file(std::string(name) + "/ledger"));
      n += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return n;
  }

  bool hubsReady() {
    for (int i = 0; i < 2; ++i) {
      http::test::Client c("127.0.0.1:" + std::to_string(servicePort_[i]));
      if (!c.connected()) return false;
      c.send("GET /readyz HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n");
      if (c.read().status != 200) return false;
    }
    return true;
  }

  // Records every hub or registry process that ended without being killed.
  void watch() {
    for (int i = 0; i < 2; ++i) {
      for (auto* p : {&hub_[i], &registry_[i]}) {
        if (*p && !(*p)->running() && reported_.insert((*p)->pid()).second)
          died_.push_back("a process (pid " + std::to_string((*p)->pid()) + ") ended with " +
                          std::to_string((*p)->wait(0ms)));
      }
    }
  }

  // Seconds from now until both hubs are ready and the fleet has had
  // `devices` samples acknowledged; -1 if that takes over 90 s.
  double recovery(int devices) {
    const auto from = Clock::now();
    const std::size_t before = ledgerSize();
    while (Clock::now() - from < 90s) {
      watch();
      if (hubsReady() && ledgerSize() >= before + static_cast<std::size_t>(devices))
        return std::chrono::duration<double>(Clock::now() - from).count();
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  // Revokes device and notes when the command had ended: by then the
  // revocation is committed.
  void revoke(const std::string& device) {
    for (int attempt = 0;; ++attempt) {
      const auto p = start(
          {kBin + "/quorix-registry", "device", "revoke", "-db", db_, "-log-level", "warn", device},
          "revoke");
      // The database may be the fault in force: try again once.
      const int status = p->wait(kHang);
      if (status == 0) break;
      ASSERT_EQ(attempt, 0) << "device revoke " << device << " ended with " << status;
      std::this_thread::sleep_for(1s);
    }
    revokedAt_[device] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  }

  registry::TestPostgres postgres_;  // stopped after the processes (declared first)
  test::TempDir dir_{"quorix-soak"};
  std::string db_;
  std::unique_ptr<redis::test::TestServer> redis_;
  int redisPort_ = 0;
  FaultProxy redisProxy_, registryProxy_[2];
  int registryPort_[2] = {}, servicePort_[2] = {}, devicePort_[2] = {};
  std::map<std::string, int> starts_;
  std::unique_ptr<ChildProcess> registry_[2], hub_[2], simulator_, lateSimulator_;
  std::vector<std::string> died_;
  std::set<pid_t> reported_;
  std::map<std::string, int64_t> revokedAt_;  // device: when its revoke had ended (ns)
};

TEST_F(FleetSoak, TheFleetKeepsEverySampleThroughFaults) {
  const Plan p = plan();
  simulator_ = simulate("fleet", p.devices);
  std::this_thread::sleep_for(p.warmUp);
  watch();
  ASSERT_TRUE(died_.empty()) << died_.front();
  ASSERT_TRUE(simulator_->running()) << slurp(dir_.file("fleet.err"));
  const std::size_t warm = ledgerSize();
  ASSERT_GT(warm, static_cast<std::size_t>(p.devices)) << "the fleet does not run";
  Footprint before[2];
  for (int i = 0; i < 2; ++i) before[i] = footprint(hub_[i]->pid(), devicePort_[i]);

  // The schedule: each fault brought, held and healed.
  struct Fault {
    std::string name;
    std::function<void()> run;
  };
  auto freeze = [&](pid_t pid) {
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(p.freeze);
    ::kill(pid, SIGCONT);
  };
  const std::vector<Fault> faults = {
      {"hub killed",
       [&] {
         hub_[0]->signal(SIGKILL);
         (void)hub_[0]->wait(kHang);
         std::this_thread::sleep_for(p.pause);
         startHub(0);
       }},
      {"registry killed",
       [&] {
         registry_[1]->signal(SIGKILL);
         (void)registry_[1]->wait(kHang);
         std::this_thread::sleep_for(p.pause);
         startRegistry(1);
       }},
      {"redis restarted",
       [&] {
         redis_->stop();
         std::this_thread::sleep_for(p.pause);
         ASSERT_TRUE(redis_->start());
       }},
      {"postgres restarted (fast)",
       [&] {
         ASSERT_TRUE(postgres_.pause(registry::TestPostgres::Shutdown::Fast));
         std::this_thread::sleep_for(p.pause);
         ASSERT_TRUE(postgres_.resume());
       }},
      {"postgres restarted (immediate)",
       [&] {
         ASSERT_TRUE(postgres_.pause(registry::TestPostgres::Shutdown::Immediate));
         std::this_thread::sleep_for(p.pause);
         ASSERT_TRUE(postgres_.resume());
       }},
      {"hub frozen", [&] { freeze(hub_[1]->pid()); }},
      {"redis frozen", [&] { freeze(redis_->pid()); }},
      {"registry frozen", [&] { freeze(registry_[0]->pid()); }},
      {"redis latency",
       [&] {
         redisProxy_.latency(150ms, p.hold);
         std::this_thread::sleep_for(p.hold);
       }},
      {"redis resets",
       [&] {
         redisProxy_.reset(p.hold);
         std::this_thread::sleep_for(p.hold);
       }},
      {"redis blackhole",
       [&] {
         redisProxy_.blackhole(p.hold);
         std::this_thread::sleep_for(p.hold);
       }},
      {"registry latency",
       [&] {
         registryProxy_[0].latency(300ms, p.hold);
         registryProxy_[1].latency(300ms, p.hold);
         std::this_thread::sleep_for(p.hold);
       }},
      {"registry resets",
       [&] {
         registryProxy_[1].reset(p.hold);
         std::this_thread::sleep_for(p.hold);
       }},
      {"registry blackhole",
       [&] {
         registryProxy_[0].blackhole(p.hold);
         std::this_thread::sleep_for(p.hold);
       }},
  };
  std::map<std::string, std::vector<double>> recovered;
  const auto began = Clock::now();
  std::size_t revokeNext = 0;
  for (int round = 0; round < p.rounds || Clock::now() - began < p.minutes; ++round) {
    for (std::size_t f = 0; f < faults.size(); ++f) {
      // Late devices enrol while faults come and go.
      if (round == 0 && f == 2) lateSimulator_ = simulate("late", p.lateDevices);
      // A device revoked now and then, during the faults.
      if (f % 5 == 1) {
        const std::vector<LedgerLine> lines = ledger();
        if (revokeNext < lines.size()) {
          revoke(lines[revokeNext].Device);
          revokeNext += lines.size() / 7 + 1;
        }
      }
      std::fprintf(stderr, "soak: round %d: %s\n", round + 1, faults[f].name.c_str());
      faults[f].run();
      if (HasFatalFailure()) return;
      const double s = recovery(p.devices);
      recovered[faults[f].name].push_back(s);
      EXPECT_GE(s, 0) << faults[f].name << ": the fleet did not recover within 90 s";
    }
  }
  const auto lastFault = Clock::now();

  // Every device still in service sends again within 60 s of the last fault.
  const std::vector<LedgerLine> atEnd = ledger();
  std::map<std::string, std::size_t> sentBy;
  for (const LedgerLine& l : atEnd) ++sentBy[l.Device];
  const auto active = query(db_, "SELECT id FROM devices WHERE revoked_ns IS NULL");
  std::set<std::string> silent;
  for (const auto& row : active) silent.insert(row[0]);
  while (!silent.empty() && Clock::now() - lastFault < 60s) {
    std::map<std::string, std::size_t> now;
    for (const LedgerLine& l : ledger()) ++now[l.Device];
    std::erase_if(silent, [&](const std::string& d) { return now[d] > sentBy[d]; });
    std::this_thread::sleep_for(500ms);
  }
  const double quiet = std::chrono::duration<double>(Clock::now() - lastFault).count();
  EXPECT_TRUE(silent.empty()) << silent.size() << " devices in service sent nothing within 60 s "
                              << "of the last fault, e.g. " << *silent.begin();
  watch();

  // The hubs' footprint under the load of the baseline: the late devices
  // stop first.
  SimOut sims[2];
  int k = 1;
  Footprint after[2];
  for (auto* s : {&lateSimulator_, &simulator_}) {
    if (k == 0) {
      for (int i = 0; i < 2; ++i) after[i] = footprint(hub_[i]->pid(), devicePort_[i]);
    }
    (*s)->signal(SIGTERM);
    EXPECT_EQ((*s)->wait(kHang), 0) << (*s)->err();
    EXPECT_FALSE(json::decode((*s)->out(), sims[k], json::Mode::Lenient)) << (*s)->out();
    EXPECT_TRUE(sims[k].Stuck.empty()) << (*s)->out();
    --k;
  }

  // Acknowledged means stored exactly once, with the digest of what was sent.
  const std::vector<LedgerLine> all = ledger();
  std::map<std::pair<std::string, int64_t>, std::vector<std::string>> stored;
  for (const auto& row :
       query(db_, "SELECT device_id, sequence, encode(digest, 'hex') FROM samples"))
    stored[{row[0], std::atoll(row[1].c_str())}].push_back(row[2]);
  std::size_t lost = 0, duplicates = 0, twiceInLedger = 0, otherDigest = 0;
  std::set<std::pair<std::string, int64_t>> seen;
  for (const LedgerLine& l : all) {
    const auto key = std::make_pair(l.Device, l.Sequence);
    if (!seen.insert(key).second) ++twiceInLedger;
    const auto it = stored.find(key);
    if (it == stored.end()) {
      if (lost++ < 5)
        ADD_FAILURE() << l.Device << " sequence " << l.Sequence << " acknowledged, not stored";
    } else if (it->second.size() != 1) {
      ++duplicates;
    } else if (it->second.front() != l.SHA256) {
      ++otherDigest;
    }
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(twiceInLedger, 0u);
  EXPECT_EQ(otherDigest, 0u) << "samples stored with another body than the one acknowledged";

  // No code enrolled two devices; every device's code is marked used by it.
  EXPECT_TRUE(query(db_, "SELECT code_digest FROM devices GROUP BY code_digest HAVING count(*) > 1")
                  .empty());
  EXPECT_TRUE(query(db_,
                    "SELECT d.id FROM devices d LEFT JOIN enrollment_codes c "
                    "ON c.digest = d.code_digest WHERE c.device_id IS DISTINCT FROM d.id")
                  .empty());
  const auto enrolled = query(db_, "SELECT count(*) FROM devices");
  EXPECT_EQ(enrolled.at(0).at(0), std::to_string(sims[0].Enrolled + sims[1].Enrolled));

  // No challenge issued or consumed twice, and no more proofs accepted than
  // challenges consumed.
  EXPECT_TRUE(query(db_, "SELECT nonce FROM soak_challenges GROUP BY nonce, op HAVING count(*) > 1")
                  .empty());
  uint64_t proofs = 0;
  for (const SimOut& s : sims) {
    for (const PhaseOut& ph : s.Phases) {
      if (ph.Name.ends_with("proof")) proofs += ph.OK;
    }
  }
  const auto consumed = query(db_, "SELECT count(*) FROM soak_challenges WHERE op = 'DELETE'");
  const uint64_t challengesGone = std::strtoull(consumed.at(0).at(0).c_str(), nullptr, 10);
  EXPECT_LE(proofs, challengesGone);

  // Nothing stored for a device after its revocation was committed. The
  // registry dates a revocation when its transaction begins, so a sample
  // received between that instant and the commit may come before it in the
  // database's order: those are counted, not failed.
  std::size_t afterRevocation = 0;
  for (const auto& row : query(db_, "SELECT device_id, max(received_ns) FROM samples GROUP BY 1")) {
    const auto it = revokedAt_.find(row[0]);
    if (it != revokedAt_.end() && std::atoll(row[1].c_str()) > it->second) {
      ++afterRevocation;
      ADD_FAILURE() << row[0] << " has a sample received after its revocation was committed";
    }
  }
  const auto late = query(db_,
                          "SELECT s.device_id FROM samples s JOIN devices d "
                          "ON d.id = s.device_id WHERE d.revoked_ns IS NOT NULL "
                          "AND s.received_ns > d.revoked_ns");

  // Only documented refusals, no hang, no answer outside the catalogue.
  std::map<std::string, uint64_t> refusals;
  for (const SimOut& s : sims) {
    for (const PhaseOut& ph : s.Phases) {
      for (const auto& [key, n] : ph.Failures) {
        refusals[ph.Name + ": " + key] += n;
        EXPECT_TRUE(documented(ph.Name, key)) << n << " times " << key << " on " << ph.Name;
      }
    }
  }

  // No process died but those killed; the hubs are back to their footprint.
  EXPECT_TRUE(died_.empty()) << died_.size() << ": " << died_.front();
  for (int i = 0; i < 2; ++i) {
    EXPECT_LE(after[i].rssKiB, before[i].rssKiB * 11 / 10) << "hub " << i;
    EXPECT_LE(after[i].fds, before[i].fds) << "hub " << i;
  }

  // The figures.
  std::fprintf(stderr,
               "\nsoak: %d devices (+%d enrolled during the faults), %zu rounds of %zu faults\n",
               p.devices, p.lateDevices, recovered.begin()->second.size(), faults.size());
  std::fprintf(stderr,
               "soak: acknowledged %zu, stored %zu, duplicates %zu, lost %zu, stored with "
               "another digest %zu, revoked %zu, devices with a sample received after their "
               "revocation committed %zu, samples received after it began %zu\n",
               all.size(), stored.size(), duplicates, lost, otherDigest, revokedAt_.size(),
               afterRevocation, late.size());
  std::fprintf(stderr, "soak: proofs accepted %llu, challenges consumed or purged %llu\n",
               static_cast<unsigned long long>(proofs),
               static_cast<unsigned long long>(challengesGone));
  std::fprintf(stderr, "soak: every device in service sending again %.1f s after the last fault\n",
               quiet);
  for (const auto& [name, seconds] : recovered) {
    std::string s;
    for (double x : seconds)
      s += " " + std::to_string(x).substr(0, std::to_string(x).find('.') + 2);
    std::fprintf(stderr, "soak: recovered after %-32s in s:%s\n", name.c_str(), s.c_str());
  }
  for (int i = 0; i < 2; ++i)
    std::fprintf(stderr, "soak: hub %d RSS %ld -> %ld KiB, descriptors %d -> %d\n", i,
                 before[i].rssKiB, after[i].rssKiB, before[i].fds, after[i].fds);
  for (const auto& [key, n] : refusals)
    std::fprintf(stderr, "soak: refused %-50s %llu\n", key.c_str(),
                 static_cast<unsigned long long>(n));
}

}  // namespace
}  // namespace qx
