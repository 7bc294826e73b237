// The quorix-registry program as an operator runs it: its log lines in both
// formats, the audit trail of the administration commands, two bearer keys,
// /livez and /readyz, status, and a backup taken while samples are written
// (on SQLite; registry_postgres_test covers PostgreSQL).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/logline/testing/parse.h"
#include "internal/platform/password/password.h"
#include "internal/registry/store.h"
#include "tests/testing/registry_process.h"

namespace qx::registry {
namespace {

using namespace process;
using logline::Format;

constexpr char kOldKey[] = "old-key-0123456789abcdef";
constexpr char kNewKey[] = "new-key-0123456789abcdef";
constexpr char kWrongKey[] = "wrong-key-0123456789abcdef";

std::string sampleBody(const std::string& id, int seq) {
  return R"({"device_id":")" + id + R"(","sample":{"sequence":)" + std::to_string(seq) +
         R"(,"at":"2024-05-01T10:00:00Z","miners":[]}})";
}

HTTPReply post(int port, const std::string& action, const std::string& key,
               const std::string& body) {
  return exchange(port, "POST", "/quorix/internal/bpi/" + action, {"Authorization: Bearer " + key},
                  body);
}

void expectEvents(Format format, const std::string& text, const char* what) {
  std::string why;
  EXPECT_TRUE(logline::test::everyLineIsAnEvent(format, text, why))
      << what << ": not an event line: " << why << "\nin:\n"
      << text;
}

// The events a text names, in order.
std::vector<std::string> events(Format format, const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    logline::test::Fields f;
    if (logline::test::parseLine(format, std::string_view(text).substr(pos, nl - pos), f)) {
      out.push_back(f["event"]);
    }
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// A whole life of the service in each format, logs at debug: every line
// the server and the commands write on standard error is an event, the
// audit lines name the OS user, and no line holds a key or a code.
TEST(RegistryOperations, EveryLineIsAnEventAndHoldsNoSecret) {
  for (const Format format : {Format::Text, Format::JSON}) {
    SCOPED_TRACE(format == Format::Text ? "text" : "json");
    const std::vector<std::string> logArgs = {
        "-log-format", format == Format::Text ? "text" : "json", "-log-level", "debug"};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), logArgs.begin(), logArgs.end());
      return args;
    };
    TempDir dir;
    const std::string db = dir.file("r.db");
    const std::string keyFile = dir.file("keys");
    std::ofstream(keyFile) << kOldKey << "\n" << kNewKey << "\n";
    ASSERT_EQ(chmod(keyFile.c_str(), 0644), 0);  // warned about
    std::string stderrs;                         // every command's standard error

    const Outcome made = command(with({"code", "create", "-db", db, "-json", "-site-id", "s-1"}));
    ASSERT_EQ(made.status, 0) << made.err;
    const size_t at = made.out.find("\"code\":\"");
    ASSERT_NE(at, std::string::npos);
    const std::string code = made.out.substr(at + 8, 43);
    stderrs += made.err;

    const int metricsPort = http::test::freePort();
    ChildProcess server =
        registry(with({"serve", "-db", db, "-listen", "127.0.0.1:0", "-key-file", keyFile,
                       "-metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)}),
                 {});
    const int port = listeningPort(server);
    ASSERT_GT(port, 0) << server.err();
    EXPECT_EQ(post(port, "enroll", kOldKey, enrollBody(code, "dev-e")).status, 200);
    EXPECT_EQ(post(port, "sample", kNewKey, sampleBody("dev-e", 1)).status, 200);
    EXPECT_EQ(post(port, "device", "wrong-key-0123456789", R"({"device_id":"dev-e"})").status, 401);
    EXPECT_EQ(exchange(metricsPort, "GET", "/readyz", {}, "").status, 200);

    const Outcome revoked = command(with({"device", "revoke", "-db", db, "dev-e"}));
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    stderrs += revoked.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"audit", "list", "-db", db},
          {"status", "-db", db},
          {"devices", "list", "-db", db},
          {"backup", "-db", db, dir.file("copy.db")}}) {
      const Outcome o = command(with(args));
      EXPECT_EQ(o.status, 0) << args[0] << ": " << o.err;
      stderrs += o.err;
    }
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(kHang), 0) << server.err();
    const std::string served = server.err();

    expectEvents(format, served, "serve");
    expectEvents(format, stderrs, "commands");
    const std::vector<std::string> got = events(format, served);
    for (const char* want : {"key_file_readable", "started", "listening", "metrics_listening",
                             "request", "stopping", "stopped"}) {
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << "\n" << served;
    }
    const std::vector<std::string> audit = events(format, stderrs);
    EXPECT_EQ(std::count(audit.begin(), audit.end(), "audit"), 2) << stderrs;
    EXPECT_NE(stderrs.find("device.revoke"), std::string::npos) << stderrs;
    EXPECT_NE(stderrs.find("code.create"), std::string::npos) << stderrs;
    // The access log at debug: one line per answer, the refused one with its code.
    EXPECT_EQ(std::count(got.begin(), got.end(), "request"), 3) << served;
    EXPECT_NE(served.find("CONNECT_REGISTRY_UNAUTHORIZED"), std::string::npos) << served;

    // Not even a refused key is written.
    for (const std::string& secret :
         {std::string(kOldKey), std::string(kNewKey), std::string(kWrongKey), code}) {
      EXPECT_EQ(served.find(secret), std::string::npos) << secret << "\n" << served;
      EXPECT_EQ(stderrs.find(secret), std::string::npos) << secret << "\n" << stderrs;
    }
  }
}

// A PostgreSQL password given in the URL never shows: not in the lines of
// a refused start nor in a command's.
TEST(RegistryOperations, DatabasePasswordsStayOutOfTheLines) {
  const std::string url = "postgresql://quorix:pw-sekrit-42@127.0.0.1:1/registry";
  const Outcome served =
      command({"serve", "-db", url, "-listen", "127.0.0.1:0", "-log-level", "debug"}, keyEnv());
  EXPECT_EQ(served.status, 1);
  expectEvents(Format::Text, served.err, "serve");
  const Outcome listed = command({"status", "-db", url, "-log-level", "debug"});
  EXPECT_EQ(listed.status, 1);
  for (const std::string& text : {served.err, listed.err, listed.out}) {
    EXPECT_EQ(text.find("pw-sekrit-42"), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
  EXPECT_NE(served.err.find("event=start_failed"), std::string::npos) << served.err;
}

TEST(RegistryOperations, AuditListShowsWhoChangedWhatAndFiltersBySince) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  ASSERT_EQ(newCode(db).size(), 43u);
  const Outcome made =
      command({"code", "create", "-db", db, "-site-name", "North"}, {"SUDO_USER=alice"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("level=info event=audit actor=\"root (sudo: alice)\" source=\"command "
                          "line\" action=code.create target=code:"),
            std::string::npos)
      << made.err;
  EXPECT_NE(made.err.find(" site_name=North "), std::string::npos) << made.err;

  Outcome all = command({"audit", "list", "-db", db, "-json"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1) << all.out;
  EXPECT_NE(all.out.find(R"("actor":"root","source":"command line","action":"code.create")"),
            std::string::npos)
      << all.out;
  EXPECT_LT(all.out.find(R"("actor":"root")"), all.out.find(R"x("actor":"root (sudo: alice)")x"))
      << "oldest first: " << all.out;

  const struct {
    const char* since;
    int rows;
  } cases[] = {{"1h", 2}, {"2000-01-01T00:00:00Z", 2}, {"2999-01-01T00:00:00Z", 0}};
  for (const auto& c : cases) {
    const Outcome o = command({"audit", "list", "-db", db, "-json", "-since", c.since});
    ASSERT_EQ(o.status, 0) << c.since << ": " << o.err;
    EXPECT_EQ(static_cast<int>(std::count(o.out.begin(), o.out.end(), '{')) / 2, c.rows)
        << c.since << ": " << o.out;
  }
  const Outcome bad = command({"audit", "list", "-db", db, "-since", "yesterday"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid -since \"yesterday\""), std::string::npos) << bad.err;
}

// Hubs move from the old key to the new one while both are in the file; a
// key file holding none or three keys is refused, naming the file.
TEST(RegistryOperations, TwoKeysAreAcceptedAndOtherKeyFilesRefused) {
  TempDir dir;
  const std::string keyFile = dir.file("keys");
  std::ofstream(keyFile) << "\n" << kOldKey << "  \r\n\n" << kNewKey << "\t\n\n";
  ChildProcess server = registry(
      {"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-key-file", keyFile}, {});
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  EXPECT_EQ(post(port, "peers", kOldKey, "{}").status, 200);
  EXPECT_EQ(post(port, "peers", kNewKey, "{}").status, 200);
  for (const std::string& other :
       {std::string("third-key-0123456789abcdef"), std::string(kOldKey) + kNewKey,
        std::string(kOldKey).substr(0, 20)}) {
    EXPECT_EQ(post(port, "peers", other, "{}").status, 401) << other;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();

  const struct {
    const char* name;
    std::string text;
    std::string message;
  } refused[] = {
      {"three keys", std::string(kOldKey) + "\n" + kNewKey + "\nthird-key-0123456789abcdef\n",
       "the key file " + keyFile + " holds 3 keys: give one, or two"},
      {"blank", "\n  \n\n", "the key file " + keyFile + " holds no key"},
      {"a short second key", std::string(kOldKey) + "\nshort\n", "at least 16 bytes"},
  };
  for (const auto& c : refused) {
    std::ofstream(keyFile, std::ios::trunc) << c.text;
    const Outcome o = command(
        {"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-key-file", keyFile}, {});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
  }
}

// /readyz answers 503 while the database file is gone from its path (moved
// away under the running service) and 200 again once it is back; /livez
// answers 200 throughout.
TEST(RegistryOperations, ReadyzFollowsTheDatabase) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const int metricsPort = http::test::freePort();
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0", "-metrics-listen",
                                  "127.0.0.1:" + std::to_string(metricsPort)},
                                 keyEnv());
  ASSERT_GT(listeningPort(server), 0) << server.err();
  HTTPReply r = exchange(metricsPort, "GET", "/readyz", {}, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ready\"}\n");
  EXPECT_NE(r.headers.find("application/json"), std::string::npos) << r.headers;

  ASSERT_EQ(rename(db.c_str(), dir.file("away.db").c_str()), 0);
  r = exchange(metricsPort, "GET", "/readyz", {}, "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "{\"status\":\"unready\",\"database\":\"the database file " + db + " is gone\"}\n");
  r = exchange(metricsPort, "GET", "/livez", {}, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"live\"}\n");

  ASSERT_EQ(rename(dir.file("away.db").c_str(), db.c_str()), 0);
  EXPECT_EQ(exchange(metricsPort, "GET", "/readyz", {}, "").status, 200);
  EXPECT_EQ(exchange(metricsPort, "GET", "/metrics", {}, "").status, 200);
  EXPECT_EQ(exchange(metricsPort, "POST", "/readyz", {}, "").status, 405);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

TEST(RegistryOperations, StatusCountsWhatTheDatabaseHolds) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string code = newCode(db);
  ASSERT_EQ(newCode(db).size(), 43u);
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  ASSERT_EQ(post(port, "enroll", kKey, enrollBody(code, "dev-s")).status, 200);
  for (int seq = 1; seq <= 3; ++seq) {
    ASSERT_EQ(post(port, "sample", kKey, sampleBody("dev-s", seq)).status, 200);
  }
  const Outcome o = command({"status", "-db", db, "-json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string head =
      R"({"schema_version":9,"devices":1,"revoked":0,"unused_codes":1,"samples":3,"last_sample":")";
  EXPECT_TRUE(o.out.starts_with(head)) << o.out;
  const Outcome text = command({"status", "-db", db});
  EXPECT_NE(text.out.find("devices         1 (0 revoked)\n"), std::string::npos) << text.out;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
  const Outcome none = command({"status", "-db", dir.file("none.db")});
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));
}

// Samples stored by a registry without -fleet are derived in the background
// by one started with it, which says so in its log; a registry without
// -fleet says nothing about fleet data, and its rollup options need -fleet.
TEST(RegistryOperations, FleetDerivesStoredSamplesInTheBackground) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::vector<std::string> codes = {newCode(db), newCode(db)};
  {
    ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
    const int port = listeningPort(server);
    ASSERT_GT(port, 0) << server.err();
    // Two devices: one sample of one, two of the other.
    for (int seq = 1; seq <= 3; ++seq) {
      const std::string id = seq == 1 ? "dev-f" : "dev-g";
      if (seq < 3)
        ASSERT_EQ(post(port, "enroll", kKey, enrollBody(codes[seq - 1], id)).status, 200);
      ASSERT_EQ(post(port, "sample", kKey, sampleBody(id, seq)).status, 200);
    }
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(kHang), 0) << server.err();
    EXPECT_EQ(server.err().find("fleet"), std::string::npos) << server.err();
  }
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0", "-fleet",
                                  "-rollup-minute-retention", "24h", "-rollup-hour-retention", "0"},
                                 keyEnv());
  const std::string done = server.awaitErrLine("fleet_backfill_done", kHang);
  EXPECT_NE(done.find("derived=3 left=0"), std::string::npos) << server.err();
  EXPECT_NE(server.err().find("event=fleet_backfill derived="), std::string::npos) << server.err();
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(kHang), 0) << server.err();

  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"-rollup-minute-retention", "24h"}, "-rollup-minute-retention needs -fleet"},
      {{"-fleet", "-rollup-hour-retention", "soon"}, "invalid -rollup-hour-retention"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args = {"serve", "-db", db, "-listen", "127.0.0.1:0"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Outcome o = command(args, keyEnv());
    EXPECT_EQ(o.status, 2) << r.says;
    EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
  }
}

// A backup taken while a writer has samples acknowledged one after another:
// the copy is owner-only under umask 0022, opens in a new serve (which runs
// the start-up check), and holds every sample acknowledged before the backup
// began.
TEST(RegistryOperations, BackupWhileSamplesAreWrittenHoldsEveryAcknowledgedSample) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string code = newCode(db);
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  ASSERT_EQ(post(port, "enroll", kKey, enrollBody(code, "dev-b")).status, 200);

  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int seq = 1; !stop.load(); ++seq) {
      if (post(port, "sample", kKey, sampleBody("dev-b", seq)).status != 200) break;
      acknowledged.store(seq);
    }
  });
  while (acknowledged.load() < 50) std::this_thread::sleep_for(1ms);
  const int before = acknowledged.load();
  const mode_t umaskBefore = umask(022);
  const Outcome backup = command({"backup", "-db", db, dir.file("copy.db")});
  umask(umaskBefore);
  const int during = acknowledged.load();
  while (acknowledged.load() < during + 20) std::this_thread::sleep_for(1ms);  // goes on after
  stop = true;
  writer.join();
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_GT(acknowledged.load(), before);

  struct stat st {};
  ASSERT_EQ(stat(dir.file("copy.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second backup to the same file is refused and leaves it alone.
  const Outcome again = command({"backup", "-db", db, dir.file("copy.db")});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists: a backup never overwrites a file"), std::string::npos)
      << again.err;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();

  // Restoring is serving the copy.
  ChildProcess restored =
      registry({"serve", "-db", dir.file("copy.db"), "-listen", "127.0.0.1:0"}, keyEnv());
  ASSERT_GT(listeningPort(restored), 0) << restored.err();
  const Outcome shown =
      command({"samples", "show", "-db", dir.file("copy.db"), "-n", "100000", "-json", "dev-b"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  for (int seq = 1; seq <= before; ++seq) {
    EXPECT_NE(shown.out.find("\"sample\":{\"sequence\":" + std::to_string(seq) + ","),
              std::string::npos)
        << "sequence " << seq << " of " << before << " missing from the backup";
  }
  restored.signal(SIGTERM);
  EXPECT_EQ(restored.wait(kHang), 0) << restored.err();

  const Outcome pg = command({"backup", "-db", "postgresql://u@127.0.0.1:1/r", dir.file("pg")});
  EXPECT_EQ(pg.status, 1);
  EXPECT_NE(pg.err.find("pg_dump"), std::string::npos) << pg.err;
  EXPECT_NE(pg.err.find("pg_basebackup"), std::string::npos) << pg.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg")));
}

}  // namespace
}  // namespace qx::registry

namespace qx::registry {
namespace {

using namespace process;

// Whether the stored hash of name takes password.
bool passwordWorks(const std::string& db, const std::string& name, const std::string& password) {
  std::unique_ptr<Store> store;
  StoreOptions o;
  o.path = db;
  if (!Store::open(std::move(o), store).ok()) return false;
  Operator op;
  std::string hash;
  bool found = false, match = false;
  return store->operatorLogin(name, op, hash, found).ok() && found &&
         password::verify(hash, password, match).ok() && match;
}

// Operators as an administrator manages them: a password given on standard
// input is never printed or logged; a generated one and a token are printed
// once and kept only as a hash and a digest; every change is audited.
TEST(RegistryOperations, OperatorsAreManagedWithoutShowingTheirSecrets) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string typed = "correct horse battery staple";
  std::ofstream(dir.file("pw")) << typed << "\n";
  std::ofstream(dir.file("short")) << "tiny\n";

  Outcome o =
      command({"operator", "add", "-db", db, "-role", "admin", "alice"}, {}, dir.file("pw"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "password set for alice\n");
  EXPECT_NE(o.err.find("action=operator.add target=operator:alice role=admin"), std::string::npos)
      << o.err;
  EXPECT_EQ((o.out + o.err).find(typed), std::string::npos);
  EXPECT_TRUE(passwordWorks(db, "alice", typed));

  o = command({"operator", "add", "-db", db, "-role", "viewer", "-sites", "s-1,s-2",
               "-generate-password", "-json", "bob"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string prefix = R"({"name":"bob","password":")";
  ASSERT_EQ(o.out.rfind(prefix, 0), 0u) << o.out;
  const std::string generated = o.out.substr(prefix.size(), 22);
  EXPECT_EQ(o.err.find(generated), std::string::npos);
  EXPECT_TRUE(passwordWorks(db, "bob", generated));

  const struct {
    std::vector<std::string> args;
    std::string input;  // a file of dir, or "" for none
    int status;
    std::string message;
  } refused[] = {
      {{"-role", "root", "carol"}, "pw", 1, "-role must be admin or viewer"},
      {{"-role", "viewer", "-sites", "s-1", "-enterprise", "e-1", "carol"},
       "pw",
       1,
       "an operator is limited to sites or to an enterprise, not both"},
      {{"-role", "viewer", "carol smith"},
       "pw",
       1,
       "an operator name has only letters, digits and . _ @ -"},
      {{"-role", "viewer", "carol"}, "short", 1, "a password has at least 12 characters"},
      {{"-role", "viewer", "carol"}, "", 1, "no password on standard input"},
      {{"-role", "viewer", "alice"}, "pw", 1, "operator alice exists"},
      {{"-role", "viewer"}, "pw", 2, "operator add takes one operator name"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"operator", "add", "-db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    o = command(args, {}, c.input.empty() ? "" : dir.file(c.input));
    EXPECT_EQ(o.status, c.status) << c.message << ": " << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }

  o = command({"operator", "token", "create", "-db", db, "-ttl", "1h", "-json", "bob"});
  ASSERT_EQ(o.status, 0) << o.err;
  const size_t at = o.out.find("\"token\":\"qxt_");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string token = o.out.substr(at + 9, 4 + 43);
  EXPECT_EQ(o.err.find(token.substr(4, 12)), std::string::npos) << "the token in a log line";
  {
    std::unique_ptr<Store> store;
    StoreOptions so;
    so.path = db;
    ASSERT_TRUE(Store::open(std::move(so), store).ok());
    Operator found;
    bool known = false;
    ASSERT_TRUE(store->operatorByToken(token, found, known).ok());
    EXPECT_TRUE(known);
    EXPECT_EQ(found.scope.sites, (std::vector<std::string>{"s-1", "s-2"}));
  }

  std::ofstream(dir.file("pw2")) << "another long passphrase\n";
  o = command({"operator", "passwd", "-db", db, "alice"}, {}, dir.file("pw2"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(passwordWorks(db, "alice", typed));
  EXPECT_TRUE(passwordWorks(db, "alice", "another long passphrase"));

  o = command({"operator", "list", "-db", db});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("bob    viewer  sites s-1,s-2"), std::string::npos) << o.out;
  ASSERT_EQ(command({"operator", "remove", "-db", db, "bob"}).status, 0);
  o = command({"operator", "remove", "-db", db, "bob"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("no operator bob"), std::string::npos) << o.err;

  // The trail names each change and holds no secret.
  const Outcome trail = command({"audit", "list", "-db", db, "-json"});
  ASSERT_EQ(trail.status, 0) << trail.err;
  for (const char* action :
       {"operator.add", "operator.token.create", "operator.passwd", "operator.remove"}) {
    EXPECT_NE(trail.out.find(std::string("\"action\":\"") + action + "\""), std::string::npos)
        << action;
  }
  for (const std::string& secret : {typed, generated, token.substr(4, 12)}) {
    EXPECT_EQ(trail.out.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(std::count(trail.out.begin(), trail.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace qx::registry
