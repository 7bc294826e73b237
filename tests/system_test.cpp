// The three programs together, over loopback, with nothing faked: the
// registry service with its SQLite database, the hub with a device
// configuration, and the device agent as an operator would run it. Built a
// second time as system_postgres_test (QX_SYSTEM_POSTGRES), the same tests
// run with the registry on a throwaway PostgreSQL server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/connectprotocol/protocol/lease.h"
#include "internal/connectprotocol/protocol/pools.h"
#include "internal/connectprotocol/protocol/signing.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/child_process.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/registry/store.h"

#ifdef QX_SYSTEM_POSTGRES
#include "internal/platform/testing/postgres_server.h"
#endif

namespace qx {
namespace {

using namespace std::chrono_literals;

// Drives the real programs as child processes and judges them by exit status, by the JSON they
// print and by what the registry stored. The System fixture picks ports, writes keys and
// configuration into a temporary directory, then starts the registry and after it the hub, waiting
// for each to listen. Tests run one command at a time through agent, registryAdmin or run and
// decode the output into the small structs declared near the top. The agent commands of a test
// share one state file and the admin commands share the serving registry's database, so each step
// builds on the ones before it.
const std::string kBin = QX_BIN_DIR;
// Generous bound on every wait; reached only when something hangs.
constexpr auto kHang = 60s;

// A file that cannot be opened reads as an empty string, so a missing file shows up later as a
// decode failure or a wrong count, not as an error here.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode is set.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// One connection attempt, closed at once without sending anything. A refused connection gives
// false, and awaitPort repeats the call until it succeeds.
bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

using http::test::freePort;
using test::ChildProcess;

// A program (argv[0]) with its standard output and error in logBase.out and
// logBase.err, kept with the test's files for a person to read.
std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, const std::string& logBase) {
  ChildProcess::Options o;
  o.outFile = logBase + ".out";
  o.errFile = logBase + ".err";
  // Copied, not referenced: the erase on the next line destroys the first element, and the program
  // name is passed apart from its arguments.
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return std::make_unique<ChildProcess>(program, argv, std::move(o));
}

// How a finished command ended. The status stays -1 until run stores the real one, so a default
// Outcome never looks like success.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// What `quorix-device --json enroll|restore` prints.
struct LeaseOut {
  std::string DeviceID;
  protocol::Lease Lease;
};
// One sample as the agent reports it. When nothing is refused the two numbers agree: the tenth
// sample of a new device has sequence 10 and is acknowledged up to 10.
struct SampleOut {
  uint64_t Sequence = 0, Acknowledged = 0;
};
struct SamplesOut {
  std::vector<SampleOut> Samples;
};
struct CodeOut {
  std::string Code;
};
// The error part of a failed `--json` run. Code may be empty, in which case refusal falls back to
// Message.
struct ErrorOut {
  std::string Code, Message;
};
struct FailureOut {
  ErrorOut Error;
};
// One element of the array that `samples show -json` prints; the tests need its sequence alone.
struct StoredSample {
  int64_t Sequence = 0;
};
// One phase of a run, shared by the load and the simulate reports. A phase went through completely
// when OK equals Attempted.
struct PhaseOut {
  std::string Name;
  uint64_t Attempted = 0, OK = 0;
  double PerSecond = 0;
};
struct LoadOut {
  std::vector<PhaseOut> Phases;
};
// What `quorix-device --json simulate` prints, and its ledger's lines.
struct SimOut {
  std::vector<PhaseOut> Phases;
  uint64_t Acknowledged = 0, Enrolled = 0;
  // Device ids: those whose revocation was requested, those that were then refused as revoked, and
  // those that got stuck, a list the tests require to be empty.
  std::vector<std::string> RevokeAsked, Revoked, Stuck;
};
// One acknowledged sample. The ledger file holds one such JSON object per line, and a pair of
// device and sequence may occur in it only once.
struct LedgerLine {
  std::string Device;
  int64_t Sequence = 0;
};

}  // namespace
}  // namespace qx

namespace qx::json {
// Specializations must stand in the template's own namespace and come before the first decode that
// uses them, which is why the anonymous namespace is closed above and opened again below. The
// strings are the JSON names the programs print, so a renamed output field has to be changed here
// too.
template <>
struct Fields<LeaseOut> {
  static constexpr auto list =
      std::tuple{field("device_id", &LeaseOut::DeviceID), field("lease", &LeaseOut::Lease)};
};
template <>
struct Fields<SampleOut> {
  static constexpr auto list = std::tuple{field("sequence", &SampleOut::Sequence),
                                          field("acknowledged", &SampleOut::Acknowledged)};
};
template <>
struct Fields<SamplesOut> {
  // Decoding the list relies on the Fields of its element type, SampleOut, declared just above.
  static constexpr auto list = std::tuple{field("samples", &SamplesOut::Samples)};
};
template <>
struct Fields<CodeOut> {
  static constexpr auto list = std::tuple{field("code", &CodeOut::Code)};
};
template <>
struct Fields<ErrorOut> {
  static constexpr auto list =
      std::tuple{field("code", &ErrorOut::Code), field("message", &ErrorOut::Message)};
};
template <>
struct Fields<FailureOut> {
  static constexpr auto list = std::tuple{field("error", &FailureOut::Error)};
};
template <>
struct Fields<StoredSample> {
  static constexpr auto list = std::tuple{field("sequence", &StoredSample::Sequence)};
};
template <>
struct Fields<PhaseOut> {
  static constexpr auto list =
      std::tuple{field("name", &PhaseOut::Name), field("attempted", &PhaseOut::Attempted),
                 field("ok", &PhaseOut::OK), field("per_second", &PhaseOut::PerSecond)};
};
template <>
struct Fields<LoadOut> {
  static constexpr auto list = std::tuple{field("phases", &LoadOut::Phases)};
};
template <>
struct Fields<SimOut> {
  static constexpr auto list =
      std::tuple{field("phases", &SimOut::Phases),     field("acknowledged", &SimOut::Acknowledged),
                 field("enrolled", &SimOut::Enrolled), field("revoke_asked", &SimOut::RevokeAsked),
                 field("revoked", &SimOut::Revoked),   field("stuck", &SimOut::Stuck)};
};
template <>
struct Fields<LedgerLine> {
  static constexpr auto list =
      std::tuple{field("device", &LedgerLine::Device), field("sequence", &LedgerLine::Sequence)};
};
}  // namespace qx::json

namespace qx {
namespace {

// Each test gets a new fixture object, and so its own directory, ports, database and pair of
// running programs. Members are destroyed in reverse order of declaration, so the process handles,
// declared last, go before the directory that holds their logs.
class System : public ::testing::Test {
 protected:
  void SetUp() override {
    // All ports are chosen before any file is written, because hub.json names the registry's port
    // as well as the hub's own.
    registryPort_ = freePort();
    servicePort_ = freePort();
    devicePort_ = freePort();
    hubMetricsPort_ = freePort();
    registryMetricsPort_ = freePort();
    // The registry reads this key from the file while the hub gets the same text as registry_key
    // in hub.json. The two must stay equal apart from the newline at the end.
    writeFile(dir_.file("registry.key"), "registry-key-0123456789abcdef0123456789\n");
    // Given to the agent as --gateway-key-file; it has to match gateway_key in hub.json. A file
    // with another key is refused with FORBIDDEN, as RefusalsReachTheOperatorAsCodes shows.
    writeFile(dir_.file("gateway.key"), "gateway-key-0123456789abcdef\n");
    // The metrics listener is added only when withMetrics_ is set, so a fixture that wants it must
    // set the flag before SetUp runs.
    writeFile(dir_.file("hub.json"),
              "{\"registry_url\":\"http://127.0.0.1:" + std::to_string(registryPort_) +
                  "\",\"registry_key\":\"registry-key-0123456789abcdef0123456789\""
                  ",\"gateway_key\":\"gateway-key-0123456789abcdef\""
                  ",\"gateway_endpoint\":\"203.0.113.10:20580\""
                  ",\"gateway_public_key\":\"" +
                  std::string(kGatewayPublic) +
                  "\",\"gateway_source\":\"127.0.0.1\""
                  ",\"listen\":\"127.0.0.1:" +
                  std::to_string(devicePort_) + "\"" +
                  (withMetrics_
                       ? ",\"metrics_listen\":\"127.0.0.1:" + std::to_string(hubMetricsPort_) + "\""
                       : "") +
                  "}");
    // A fixed snapshot keeps the pool choice the same on every machine.
    writeFile(
        dir_.file("snapshot.json"),
        R"({"addresses":["192.168.1.10/24"],"routes":[{"family":"inet","table_id":254,)"
        R"("table_name":"main","destination":"10.0.0.0/8","gateway":"192.168.1.1",)"
        R"("type":"unicast","source":"kernel","writable":false}],"rules":[],"configured":[]})");
#ifdef QX_SYSTEM_POSTGRES
    const Error started = postgres_.start();
    ASSERT_TRUE(started.ok()) << started.text();
    // Fills db_ with what the programs take as -db, so the rest of the fixture need not know which
    // engine is behind it.
    ASSERT_TRUE(postgres_.newDatabase(db_).ok());
#else
    db_ = dir_.file("registry.db");
#endif
    startRegistry();
    // A failed ASSERT inside startRegistry returns from that helper alone. Without this check
    // SetUp would go on and start the hub with no registry to talk to.
    if (HasFatalFailure()) return;
    startHub();
  }

  void TearDown() override {
    // The hub goes first, so it never runs without its registry during shutdown. Either pointer is
    // null when SetUp gave up early, and a hub already ended by stopHub is skipped by the
    // running() test.
    for (auto* p : {&hub_, &registry_}) {
      if (*p && (*p)->running()) {
        (*p)->signal(SIGTERM);
        (*p)->wait(kHang);
      }
    }
    // Decided here because the directory is still there; once the fixture is destroyed, dir_
    // removes it unless keep was called.
    if (HasFailure()) {
      dir_.keep();
      std::fprintf(stderr, "logs kept in %s\n", dir_.path().c_str());
    }
  }

  // Waits until port accepts connections while p keeps running.
  void awaitPort(ChildProcess& p, int port, const char* what) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!accepting(port)) {
      // Checked on each round, so a program that dies at startup is reported at once with its
      // status and error output instead of after the full kHang.
      ASSERT_TRUE(p.running()) << what << " ended with status " << p.wait(kHang) << ": " << p.err();
      ASSERT_LT(std::chrono::steady_clock::now(), end) << what << " does not listen";
      std::this_thread::sleep_for(10ms);
    }
  }

  void startRegistry() {
    std::vector<std::string> argv{kBin + "/quorix-registry",
                                  "serve",
                                  "-listen",
                                  "127.0.0.1:" + std::to_string(registryPort_),
                                  "-db",
                                  db_,
                                  "-key-file",
                                  dir_.file("registry.key")};
    // Built from the same flag as metrics_listen in hub.json, so the two programs serve metrics
    // together or not at all.
    if (withMetrics_) {
      argv.push_back("-metrics-listen");
      argv.push_back("127.0.0.1:" + std::to_string(registryMetricsPort_));
    }
    registry_ = start(std::move(argv), dir_.file("registry"));
    awaitPort(*registry_, registryPort_, "the registry");
    if (withMetrics_)
      awaitPort(*registry_, registryMetricsPort_, "the registry's metrics listener");
  }

  void startHub() {
    // Also used to restart the hub: the ports and configuration stay the same, while the counter
    // gives each start its own logs (hub-1, then hub-2), so the first run's output is not
    // overwritten.
    hub_ = start(std::vector<std::string>{kBin + "/quorix-connect-hub", "-listen",
                                          "127.0.0.1:" + std::to_string(servicePort_),
                                          "-device-config", dir_.file("hub.json")},
                 dir_.file("hub-") + std::to_string(++hubStarts_));
    // Each listener is awaited separately, since one accepting connections says nothing about the
    // others.
    awaitPort(*hub_, servicePort_, "the hub");
    awaitPort(*hub_, devicePort_, "the hub's device listener");
    if (withMetrics_) awaitPort(*hub_, hubMetricsPort_, "the hub's metrics listener");
  }

  // Stops the hub as an operator would and checks it stopped cleanly.
  void stopHub() {
    hub_->signal(SIGTERM);
    // Unlike TearDown, which ignores the result, this requires exit status 0: the hub has to
    // handle SIGTERM and return normally.
    EXPECT_EQ(hub_->wait(kHang), 0) << hub_->err();
  }

  Outcome run(std::vector<std::string> argv) {
    // The counter gives every command its own pair of log files, cmd-1, cmd-2 and so on, in the
    // order the test ran them.
    const auto p = start(std::move(argv), dir_.file("cmd-") + std::to_string(++commands_));
    Outcome r;
    // Waits before reading the output, so out and err hold all that the command wrote.
    r.status = p->wait(kHang);
    r.out = p->out();
    r.err = p->err();
    return r;
  }

  Outcome agent(std::vector<std::string> args) {
    // The global options come before the subcommand, which is the first element of args. Every
    // call uses the same state file, so the device enrolled by one call is the one the next call
    // restores, opens a session for or samples with.
    std::vector<std::string> argv = {kBin + "/quorix-device", "--state", dir_.file("device.json"),
                                     "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv));
  }

  // Runs an admin subcommand as a separate process on the database the serving registry has open,
  // without going through the server. The -db option is added last, after any positional argument
  // such as a device id.
  Outcome registryAdmin(std::vector<std::string> args) {
    std::vector<std::string> argv = {kBin + "/quorix-registry"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-db");
    argv.push_back(db_);
    return run(std::move(argv));
  }

  std::string newCode() {
    const Outcome r = registryAdmin({"code", "create", "-json"});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. On failure an empty code comes back and the caller's enrollment
    // fails next.
    EXPECT_EQ(r.status, 0) << r.err;
    CodeOut c;
    // decode returns an error that tests true when something went wrong, so EXPECT_FALSE means the
    // text was decoded.
    EXPECT_FALSE(json::decode(r.out, c, json::Mode::Lenient)) << r.out;
    return c.Code;
  }

  // The refusal code of a failed agent run.
  static std::string refusal(const Outcome& r) {
    // A refusal is exit status 1 with the error object on standard output, not on standard error.
    // A command that succeeds by mistake fails here as well as in the caller's comparison.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    FailureOut f;
    EXPECT_FALSE(json::decode(r.out, f, json::Mode::Lenient)) << r.out;
    return f.Error.Code.empty() ? f.Error.Message : f.Error.Code;
  }

  std::string deviceURL() const { return "http://127.0.0.1:" + std::to_string(devicePort_); }
  std::string gatewayKeyFile() const { return dir_.file("gateway.key"); }

  // Written to hub.json as gateway_public_key and expected back unchanged in the lease as
  // GatewayKey.
  static constexpr std::string_view kGatewayPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

#ifdef QX_SYSTEM_POSTGRES
  registry::TestPostgres postgres_;  // stopped after the processes (declared first)
#endif
  test::TempDir dir_{"quorix-system"};  // removed after the processes have gone
  std::string db_;                      // the registry's -db
  // Read while SetUp writes hub.json and starts the programs; a derived fixture sets it in its
  // constructor.
  bool withMetrics_ = false;            // both programs serve metrics
  // In order: the registry's address for the hub, the hub's own -listen address, and the listener
  // the agents talk to.
  int registryPort_ = 0, servicePort_ = 0, devicePort_ = 0;
  int hubMetricsPort_ = 0, registryMetricsPort_ = 0;
  int hubStarts_ = 0, commands_ = 0;
  std::unique_ptr<ChildProcess> registry_, hub_;
};

// A suite's name says which engine the registry ran on, so that the two
// builds of these tests stay apart in CTest's list.
#ifdef QX_SYSTEM_POSTGRES
#define QX_SUITE(fixture) fixture##OnPostgres
using SystemOnPostgres = System;
#else
// The name passes through unchanged in this build. In the PostgreSQL build TEST_F needs a class
// with the suffixed name, so every fixture used with QX_SUITE also needs an alias such as
// SystemOnPostgres.
#define QX_SUITE(fixture) fixture
#endif

TEST_F(QX_SUITE(System), DeviceLifecycleFromEnrollmentToRevocation) {
  const std::string gw = gatewayKeyFile();

  // Enrol: the hub verifies the agent's signature, the registry creates the
  // device in a pool that avoids the snapshot's 10.0.0.0/8.
  Outcome r = agent({"enroll", "--hub", deviceURL(), "--code", newCode(), "--name", "rig <1> & co",
                     "--snapshot", dir_.file("snapshot.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  LeaseOut enrolled;
  ASSERT_FALSE(json::decode(r.out, enrolled, json::Mode::Lenient)) << r.out;
  const protocol::Lease& lease = enrolled.Lease;
  EXPECT_FALSE(protocol::Validate(lease));
  // The name contains characters that JSON or HTML escaping could alter, and it must come back
  // exactly as typed.
  EXPECT_EQ(lease.Device.Name, "rig <1> & co");
  EXPECT_EQ(lease.Device.Exchange, "172.30.0.1");  // pool 0 collides with 10.0.0.0/8
  EXPECT_EQ(lease.GatewayKey, kGatewayPublic);
  protocol::NetworkSnapshot snap;
  ASSERT_FALSE(json::decode(slurp(dir_.file("snapshot.json")), snap, json::Mode::Strict));
  // The expected hash is computed here from the same file with the protocol's own function, so the
  // test holds no fixed hash to update when the snapshot changes.
  EXPECT_EQ(lease.SnapshotHash, protocol::Fingerprint(snap));
  const std::string id = enrolled.DeviceID;

  // Restore on the bootstrap path: the same device, no snapshot hash.
  r = agent({"restore"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  LeaseOut restored;
  ASSERT_FALSE(json::decode(r.out, restored, json::Mode::Lenient));
  // Compares the whole device record, not just its id: restoring must not change anything the
  // registry assigned.
  EXPECT_EQ(restored.Lease.Device, lease.Device);
  EXPECT_EQ(restored.Lease.SnapshotHash, "");

  // A session through the gateway stand-in, then ten samples.
  r = agent({"session", "--gateway-key-file", gw});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = agent({"sample", "--gateway-key-file", gw, "--synthetic", "5", "--count", "10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  SamplesOut samples;
  ASSERT_FALSE(json::decode(r.out, samples, json::Mode::Lenient));
  // Fatal, because the loop below indexes ten elements.
  ASSERT_EQ(samples.Samples.size(), 10u);
  for (uint64_t i = 0; i < 10; ++i) {
    // Sequences start at 1 for a new device, so index 0 holds 1 and index 9 holds 10.
    EXPECT_EQ(samples.Samples[i].Sequence, i + 1);
    EXPECT_EQ(samples.Samples[i].Acknowledged, i + 1);
  }
  // Asks for 20 although 10 were sent, so a sample stored twice would raise the count and fail the
  // size check below.
  r = registryAdmin({"samples", "show", "-json", "-n", "20", id});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<StoredSample> stored;
  ASSERT_FALSE(json::decode(r.out, stored, json::Mode::Lenient)) << r.out;
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored.front().Sequence, 10);  // newest first

  // The hub restarts: its sessions are gone, the registry's device is not.
  stopHub();
  startHub();
  // The same command is run twice with different results: the first still relies on the session
  // the old hub process knew and is refused, the second gets a new one.
  EXPECT_EQ(refusal(agent({"sample", "--gateway-key-file", gw})), "CONNECT_SESSION_REQUIRED");
  r = agent({"sample", "--gateway-key-file", gw});  // opens a new session first
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(json::decode(r.out, samples, json::Mode::Lenient));
  ASSERT_EQ(samples.Samples.size(), 1u);
  // Ten samples were stored before the restart, so this one is number 11: numbering belongs to the
  // device and does not begin again with a new session.
  EXPECT_EQ(samples.Samples[0].Acknowledged, 11u);

  // Revocation: the next sample is refused and purges the device's sessions,
  // so its token is refused from then on, and no new proof succeeds.
  r = registryAdmin({"device", "revoke", id});
  ASSERT_EQ(r.status, 0) << r.err;
  // The order of these calls matters. Only the first still has a live session to be refused as
  // revoked; the second finds that session gone. The last two do not depend on a session and
  // therefore report the revocation itself.
  EXPECT_EQ(refusal(agent({"sample", "--gateway-key-file", gw})), "CONNECT_DEVICE_REVOKED");
  EXPECT_EQ(refusal(agent({"sample", "--gateway-key-file", gw})), "CONNECT_SESSION_REQUIRED");
  EXPECT_EQ(refusal(agent({"session", "--gateway-key-file", gw})), "CONNECT_DEVICE_REVOKED");
  EXPECT_EQ(refusal(agent({"restore"})), "CONNECT_DEVICE_REVOKED");
}

TEST_F(QX_SUITE(System), RefusalsReachTheOperatorAsCodes) {
  // A code used twice, and a gateway key the hub does not know.
  const std::string code = newCode();
  Outcome r = agent({"enroll", "--hub", deviceURL(), "--code", code, "--name", "a", "--snapshot",
                     dir_.file("snapshot.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  writeFile(dir_.file("code.txt"), code + "\n");
  // Uses a state file of its own, and so acts as a second device; agent() would reuse the device
  // enrolled above. This also covers reading the code from a file that ends in a newline.
  r = run({kBin + "/quorix-device", "--state", dir_.file("other.json"), "--json", "enroll", "--hub",
           deviceURL(), "--code-file", dir_.file("code.txt"), "--name", "b", "--snapshot",
           dir_.file("snapshot.json")});
  EXPECT_EQ(refusal(r), "CONNECT_ENROLLMENT_CODE_USED");

  writeFile(dir_.file("wrong.key"), "not-the-gateway-key\n");
  // The device is enrolled and valid at this point, so the wrong gateway key is the only reason
  // left for a refusal.
  EXPECT_EQ(refusal(agent({"session", "--gateway-key-file", dir_.file("wrong.key")})), "FORBIDDEN");

  // Without --json the refusal is one line with the code and what to do.
  r = run({kBin + "/quorix-device", "--state", dir_.file("device.json"), "session",
           "--gateway-key-file", dir_.file("wrong.key")});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(r.err.rfind("quorix-device: session refused: FORBIDDEN: ", 0), 0u) << r.err;
  // Exactly one newline means the whole message fits on one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(QX_SUITE(System), LoadModeDrivesManyDevicesThroughEveryPhase) {
  std::string codes;
  // One code per line and one per device, since a code can be used only once.
  for (int i = 0; i < 6; ++i) codes += newCode() + "\n";
  writeFile(dir_.file("codes.txt"), codes);
  const Outcome r = run({kBin + "/quorix-device", "--json", "load", "--hub", deviceURL(),
                         "--gateway-key-file", gatewayKeyFile(), "--codes", dir_.file("codes.txt"),
                         "--devices", "6", "--samples", "4", "--workers", "3", "--synthetic", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  LoadOut report;
  ASSERT_FALSE(json::decode(r.out, report, json::Mode::Lenient)) << r.out;
  ASSERT_EQ(report.Phases.size(), 4u);
  // The first three phases run once per device, giving 6 each; the last sends 4 samples for each
  // of 6 devices, giving 24.
  const uint64_t want[] = {6, 6, 6, 24};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(report.Phases[i].Name);
    EXPECT_EQ(report.Phases[i].Attempted, want[i]);
    EXPECT_EQ(report.Phases[i].OK, want[i]) << r.out;
  }
  // Asks the registry itself, so the count does not rest on the load report alone.
  const Outcome list = registryAdmin({"devices", "list", "-json"});
  ASSERT_EQ(list.status, 0);
  std::vector<protocol::Device> devices;
  ASSERT_FALSE(json::decode(list.out, devices, json::Mode::Lenient));
  EXPECT_EQ(devices.size(), 6u);
}

// Many simulated devices through the real hub into the real registry:
// every sample the simulator's ledger holds as acknowledged is stored
// exactly once, the devices revoked during the run stop for good, and a
// second run from the same state directory enrols nobody again.
TEST_F(QX_SUITE(System), SimulatedFleetLosesNoAcknowledgedSample) {
  constexpr int kDevices = 200;
  std::string codes;
  for (int i = 0; i < kDevices; ++i) codes += newCode() + "\n";
  writeFile(dir_.file("codes.txt"), codes);
  // Both runs go through here with the same codes file and state directory, which is what lets the
  // second one find the devices of the first. Only the duration and the extra options differ. It
  // returns a value, so its checks are EXPECTs.
  auto simulate = [&](const char* seconds, std::vector<std::string> more) {
    std::vector<std::string> argv = {kBin + "/quorix-device",
                                     "--json",
                                     "simulate",
                                     "--hub",
                                     deviceURL(),
                                     "--gateway-key-file",
                                     gatewayKeyFile(),
                                     "--codes",
                                     dir_.file("codes.txt"),
                                     "--state-dir",
                                     dir_.file("fleet"),
                                     "--devices",
                                     std::to_string(kDevices),
                                     "--miners",
                                     "5",
                                     "--interval",
                                     "2",
                                     "--live",
                                     "0",
                                     "--duration",
                                     seconds};
    argv.insert(argv.end(), more.begin(), more.end());
    const Outcome r = run(std::move(argv));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    SimOut out;
    EXPECT_FALSE(json::decode(r.out, out, json::Mode::Lenient)) << r.out;
    EXPECT_TRUE(out.Stuck.empty()) << r.out;
    return out;
  };
  // `device revoke` processes write beside the loaded serve.
  const SimOut first = simulate("20", {"--revoke-share", "0.05", "--registry-db", db_,
                                       "--registry-program", kBin + "/quorix-registry"});
  // A share of 0.05 of 200 devices is 10.
  EXPECT_EQ(first.RevokeAsked.size(), 10u);
  EXPECT_EQ(first.Enrolled, static_cast<uint64_t>(kDevices));
  // One sample per interval of 2 over a duration of 20 makes about 10 per device, or 2000 in all.
  // The bound is 200 * 5 = 1000, which leaves room for a slow machine and for the devices that
  // stop early.
  EXPECT_GT(first.Acknowledged, static_cast<uint64_t>(kDevices) * 5);
  // Every revoked device that sent again was refused for good; none other.
  const std::set<std::string> asked(first.RevokeAsked.begin(), first.RevokeAsked.end());
  // Tests for a subset, not equality: a device whose revocation came near the end may not have
  // sent again, and is then missing from Revoked.
  for (const std::string& id : first.Revoked) EXPECT_TRUE(asked.count(id)) << id;

  const SimOut second = simulate("4", {});
  // Fatal, because the next line reads the first phase.
  ASSERT_EQ(second.Phases.size(), 3u);
  EXPECT_EQ(second.Phases[0].Attempted, 0u);  // no enrollment
  EXPECT_GT(second.Acknowledged, 0u);

  // Acknowledged sequences by device, gathered from both runs, since the second adds to the same
  // ledger file.
  std::map<std::string, std::vector<int64_t>> ledger;
  std::istringstream lines(slurp(dir_.file("fleet") + "/ledger"));
  for (std::string line; std::getline(lines, line);) {
    LedgerLine l;
    ASSERT_FALSE(json::decode(line, l, json::Mode::Lenient)) << line;
    ledger[l.Device].push_back(l.Sequence);
  }
  // Every device must appear, so even those revoked during the first run had a sample acknowledged
  // before that.
  ASSERT_EQ(ledger.size(), static_cast<std::size_t>(kDevices));
  std::size_t checked = 0;
  for (const auto& [device, sequences] : ledger) {
    // The limit lies far above what a device can send here. Output is newest first, so a small
    // limit would drop the oldest samples and make them look lost.
    const Outcome r = registryAdmin({"samples", "show", "-n", "100000", "-json", device});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<StoredSample> stored;
    ASSERT_FALSE(json::decode(r.out, stored, json::Mode::Lenient)) << r.out;
    std::map<int64_t, int> times;
    for (const StoredSample& s : stored) ++times[s.Sequence];
    std::set<int64_t> once;
    for (int64_t seq : sequences) {
      // insert reports false in second when the sequence was already in the set, that is, when the
      // ledger lists it twice.
      EXPECT_TRUE(once.insert(seq).second) << device << " sequence " << seq << " sent twice";
      // A sequence absent from the registry counts as 0 through operator[], so both a lost sample
      // (0) and one stored twice (2) fail. Stored samples that the ledger lacks are not checked:
      // the registry may hold one whose acknowledgement never reached the simulator.
      EXPECT_EQ(times[seq], 1) << device << " sequence " << seq;
      ++checked;
    }
  }
  // Ties the ledger to the two reports: a line missing from the file would otherwise leave its
  // sample unchecked without notice.
  EXPECT_EQ(checked, first.Acknowledged + second.Acknowledged);
#ifndef QX_SYSTEM_POSTGRES
  // Each page of the file still sound after processes wrote side by side.
  std::unique_ptr<registry::Store> store;
  registry::StoreOptions o;
  o.path = db_;
  // Opens the database file a second time, while the registry process is still serving from it.
  ASSERT_TRUE(registry::Store::open(std::move(o), store).ok());
  const Error sound = store->check();
  EXPECT_TRUE(sound.ok()) << sound.text();
#endif
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The same system with both metrics listeners, scraped by a real Prometheus
// of our own: a generated configuration in the test's folder, loopback only,
// a free port.
class SystemWithMetrics : public System {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the flag is in place when the
  // configuration is written and the programs start.
  SystemWithMetrics() { withMetrics_ = true; }

  // The value Prometheus's HTTP API holds for an instant query of query,
  // as text ("" while it has none).
  static std::string queryValue(int port, const std::string& query) {
    // The query goes into the request line as it is, so it must need no URL escaping; plain metric
    // names do not.
    http::test::Client c("127.0.0.1:" + std::to_string(port));
    if (!c.connected()) return "";
    c.send("GET /api/v1/query?query=" + query +
           " HTTP/1.1\r\nHost: prometheus\r\nConnection: close\r\n\r\n");
    const std::string body = c.read().body;
    // ..."value":[<time>,"<value>"]}]}}
    const auto at = body.find("\"value\":[");
    // A metric not scraped yet gives an empty result without a value, which the caller takes as a
    // reason to ask again.
    if (at == std::string::npos) return "";
    // For "value":[12.5,"3"] this finds the comma after the time; the text starts two characters
    // later, at 3, and ends before the next quote.
    const auto open = body.find(",\"", at);
    const auto close = body.find('"', open + 2);
    if (open == std::string::npos || close == std::string::npos) return "";
    return body.substr(open + 2, close - open - 2);
  }
};

#ifdef QX_SYSTEM_POSTGRES
using SystemWithMetricsOnPostgres = SystemWithMetrics;
#endif

TEST_F(QX_SUITE(SystemWithMetrics), PrometheusScrapesTheHubAndTheRegistry) {
  // Like redis-server and PostgreSQL, a missing Prometheus fails the test.
  const std::string prometheusProgram = test::programOnPath("prometheus");
  ASSERT_NE(prometheusProgram, "")
      << "prometheus is not on PATH: install Debian's prometheus package (./dev installs it)";
  const std::string gw = gatewayKeyFile();
  Outcome r = agent({"enroll", "--hub", deviceURL(), "--code", newCode(), "--name", "rig",
                     "--snapshot", dir_.file("snapshot.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = agent({"session", "--gateway-key-file", gw});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Three samples with 5 synthetic miners each make the 15 expected below. All activity ends
  // before Prometheus starts, so the counters no longer move and any scrape sees their final
  // values.
  r = agent({"sample", "--gateway-key-file", gw, "--synthetic", "5", "--count", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const int port = freePort();
  // A one-second scrape interval lets the values arrive well within the wait below.
  writeFile(dir_.file("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n"
            "scrape_configs:\n"
            "  - job_name: hub\n    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(hubMetricsPort_) +
                "']\n"
                "  - job_name: registry\n    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(registryMetricsPort_) + "']\n");
  const auto prometheus = start({prometheusProgram, "--config.file=" + dir_.file("prometheus.yml"),
                                 "--storage.tsdb.path=" + dir_.file("tsdb"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                dir_.file("prometheus"));
  // An open port shows only that the HTTP API is up; the first scrape may still be to come, hence
  // the polling further down.
  awaitPort(*prometheus, port, "prometheus");

  // What the hub relayed and what the registry stored, as Prometheus saw it.
  const struct {
    const char* query;
    // Compared as text with what the API returns, so whole numbers are written without a decimal
    // point.
    const char* value;
  } wanted[] = {
      {"quorix_hub_samples_relayed_total", "3"},
      {"quorix_hub_sample_miners_total", "15"},
      {"quorix_registry_samples_stored_total", "3"},
      {"quorix_registry_enrollments_total", "1"},
  };
  for (const auto& w : wanted) {
    // Each query gets a full kHang of its own.
    const auto end = std::chrono::steady_clock::now() + kHang;
    std::string got;
    // Ends on a match or at the deadline, keeping the last answer in got, so the check after the
    // loop reports what Prometheus really held.
    while ((got = queryValue(port, w.query)) != w.value && std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(prometheus->running()) << prometheus->err();
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(got, w.value) << w.query << "\n" << prometheus->err();
  }
  prometheus->signal(SIGTERM);
  EXPECT_EQ(prometheus->wait(kHang), 0) << prometheus->err();
}

}  // namespace
}  // namespace qx
