// The quorix-registry program as a process: start-up refusals, a clean stop
// on SIGTERM, and no acknowledged sample lost when the process is killed
// (on SQLite; registry_postgres_test runs the same on PostgreSQL).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/quorix-registry/testing.h"
#include "tests/registry_process.h"

namespace qx::registry {
namespace {

using namespace process;

TEST(RegistryProcess, AcknowledgedSamplesSurviveAKill) {
  TempDir dir;
  acknowledgedSamplesSurviveAKill(dir.file("r.db"));
}

TEST(RegistryProcess, RefusesToStartWithoutAUsableKey) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  const std::string shortKey = dir.file("short.key");
  std::ofstream(shortKey) << "0123456789\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      {"no key at all", {"serve", "-db", db}, {}, "no key"},
      {"empty variable", {"serve", "-db", db}, {"QUORIX_REGISTRY_KEY="}, "no key"},
      {"short key", {"serve", "-db", db, "-key-file", shortKey}, keyEnv(), "at least 16 bytes"},
      {"missing key file", {"serve", "-db", db, "-key-file", dir.file("none")}, keyEnv(),
       "cannot read the key file"},
  };
  for (const auto& c : cases) {
    ChildProcess p = registry(c.args, c.env);
    EXPECT_EQ(p.wait(kHang), 1) << c.name;
    EXPECT_NE(p.err().find(c.message), std::string::npos) << c.name << ": " << p.err();
  }
  EXPECT_FALSE(std::filesystem::exists(db));  // refused before touching the database
}

TEST(RegistryProcess, WarnsAboutAKeyFileOthersCanRead) {
  TempDir dir;
  const std::string keyFile = dir.file("key");
  std::ofstream(keyFile) << kKey << "\n";
  for (const mode_t mode : {0644, 0640, 0600, 0400}) {
    ASSERT_EQ(chmod(keyFile.c_str(), mode), 0);
    ChildProcess server =
        registry({"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-key-file", keyFile}, {});
    ASSERT_GT(listeningPort(server), 0) << server.err();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(kHang), 0) << server.err();
    const bool warned = server.err().find("warning: the key file " + keyFile) != std::string::npos;
    EXPECT_EQ(warned, (mode & 077) != 0) << std::oct << mode << ": " << server.err();
  }
}

// A database that is damaged is refused before listening, in one line.
TEST(RegistryProcess, RefusesToStartOnADamagedDatabase) {
  TempDir dir;
  const std::string db = dir.file("r.db");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(newCode(db).size(), 43u);  // a few pages
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);  // the second page, where the first table's tree starts
    const std::string junk(512, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ChildProcess server = registry({"serve", "-db", db, "-listen", "127.0.0.1:0"}, keyEnv());
  EXPECT_EQ(server.wait(kHang), 1);
  const std::string err = server.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("quorix-registry: " + db + ": the database is damaged"), std::string::npos) << err;
}

TEST(RegistryProcess, KeyFileServesAndSigtermStopsCleanly) {
  TempDir dir;
  const std::string keyFile = dir.file("key");
  std::ofstream(keyFile) << kKey << "\r\n";  // line ends are not part of the key
  ChildProcess server =
      registry({"serve", "-db", dir.file("r.db"), "-listen", "127.0.0.1:0", "-key-file", keyFile}, {});
  const int port = listeningPort(server);
  ASSERT_GT(port, 0) << server.err();
  HTTPReply r = exchange(port, "POST", "/quorix/internal/bpi/peers", {bearer()}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":[]}\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

TEST(RegistryProcess, ListenFailureAndUsage) {
  TempDir dir;
  ChildProcess first = registry({"serve", "-db", dir.file("a.db"), "-listen", "127.0.0.1:0"}, keyEnv());
  const int port = listeningPort(first);
  ASSERT_GT(port, 0);
  ChildProcess second =
      registry({"serve", "-db", dir.file("b.db"), "-listen", "127.0.0.1:" + std::to_string(port)},
               keyEnv());
  EXPECT_EQ(second.wait(kHang), 1);
  EXPECT_NE(second.err().find("address already in use"), std::string::npos) << second.err();

  int status = -1;
  EXPECT_NE(admin({"-h"}, &status).find("usage:"), std::string::npos);
  EXPECT_EQ(status, 0);
  admin({"serve", "-db", dir.file("c.db"), "-port", "1"}, &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace qx::registry
