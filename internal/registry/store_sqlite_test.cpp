// The store's suite on SQLite, and what only a SQLite file has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/registry/sqlite.h"
#include "internal/registry/testing/queries_suite.h"
#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::SQLite), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, FleetTest, ::testing::Values(Engine::SQLite), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, QueriesTest, ::testing::Values(Engine::SQLite), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, SeriesTest, ::testing::Values(Engine::SQLite), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, OutboxTest, ::testing::Values(Engine::SQLite), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, MinerStatesTest, ::testing::Values(Engine::SQLite), engineName);

Error openAt(const std::string& path, std::unique_ptr<Store>& out) {
  StoreOptions o;
  o.path = path;
  return Store::open(std::move(o), out);
}

// Samples hold miner addresses and serials: the database and its -wal and
// -shm files are the owner's alone, whatever the umask.
TEST(StoreFiles, DatabaseFilesAreCreatedForTheOwnerOnly) {
  TempDir dir;
  const mode_t before = umask(022);
  StoreOptions o;
  o.path = dir.file("r.db");
  std::unique_ptr<Store> s;
  const Error err = Store::open(std::move(o), s);
  umask(before);
  ASSERT_TRUE(err.ok()) << err.text();
  std::string code;
  Time expires;
  ASSERT_TRUE(s->createCode({}, code, expires).ok());  // the WAL is in use
  for (const char* f : {"r.db", "r.db-wal", "r.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// Another process sees whether a shared lock is held on the database file:
// a connection in WAL mode holds one for as long as it is open, and a
// process finding none takes the database for unused when it closes its own
// connection (it checkpoints and resets the log under the others).
bool sharedLockHeldElsewhere(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000 + 2;  // SQLite's shared range, after its pending and reserved bytes
    probe.l_len = 510;
    const bool held = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    _exit(held ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A store opens connections as it needs them, while others are in use.
// Opening one must not drop the locks the process's open ones hold.
TEST(StoreFiles, OpeningAConnectionKeepsTheLocksOfTheOthers) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  std::unique_ptr<Conn> first;
  ASSERT_TRUE(openSQLite(path, std::chrono::seconds(5), first).ok());
  ASSERT_TRUE(first->script("CREATE TABLE t (x INTEGER); SELECT count(*) FROM t;").ok());
  ASSERT_TRUE(sharedLockHeldElsewhere(path));
  std::unique_ptr<Conn> second;
  ASSERT_TRUE(openSQLite(path, std::chrono::seconds(5), second).ok());
  EXPECT_TRUE(sharedLockHeldElsewhere(path)) << "the first connection's lock was dropped";
}

TEST(StoreCheck, ASoundDatabasePassesAndADamagedOneIsNamed) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  {
    std::unique_ptr<Store> s;
    ASSERT_TRUE(openAt(path, s).ok());
    ASSERT_TRUE(s->check().ok());
    for (int i = 0; i < 200; ++i) {  // a few pages of codes
      std::string code;
      Time expires;
      ASSERT_TRUE(s->createCode({}, code, expires).ok());
    }
  }  // closed: the WAL is folded into the file and removed
  // Scribble over the second page, where the first table's tree starts.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    const std::string junk(512, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::unique_ptr<Store> s;
  Error err = openAt(path, s);
  if (err.ok()) err = s->check();
  EXPECT_NE(err.text().find(path), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("damaged"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find('\n'), std::string::npos) << err.text();
}

// A file the process may read but not write: SQLite opens it read-only, and
// the check says so instead of the service answering 503 to every write.
TEST(StoreCheck, ADatabaseThatCannotBeWrittenIsRefused) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  {
    std::unique_ptr<Store> s;
    ASSERT_TRUE(openAt(path, s).ok());
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // Permissions do not bind root: the check runs in a child process that,
  // under root, first becomes the unprivileged user nobody.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    std::string text = "could not drop root";
    const passwd* pw = getpwnam("nobody");
    if (geteuid() != 0 || (pw != nullptr && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0)) {
      std::unique_ptr<Store> s;
      Error err = openAt(path, s);
      if (err.ok()) err = s->check();
      text = err.ok() ? "passed" : err.text();
    }
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Refused as it opens (WAL needs a write), in SQLite's words.
  EXPECT_NE(text.find("open " + path + ": attempt to write a readonly database"), std::string::npos)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(StoreOpen, RefusesPoolsThatCannotHoldADevice) {
  TempDir dir;
  for (const char* bad : {"10.240.0.0/31", "10.240.0.0/32", "fd00::/64"}) {
    StoreOptions o;
    o.path = dir.file("r.db");
    o.pools = {*netip::parsePrefix(bad)};
    std::unique_ptr<Store> s;
    EXPECT_FALSE(Store::open(std::move(o), s).ok()) << bad;
  }
}

TEST(StoreOpen, ReportsAnUnopenableFile) {
  StoreOptions o;
  o.path = "/nonexistent-dir/registry.db";
  std::unique_ptr<Store> s;
  Error err = Store::open(std::move(o), s);
  EXPECT_NE(err.text().find("/nonexistent-dir/registry.db"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace qx::registry

namespace qx::registry {
namespace {

// A file removed or replaced under a running store makes it unready, and
// putting the file back makes it ready again.
TEST(StoreReady, FollowsTheFileTheStoreOpened) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  std::unique_ptr<Store> s;
  ASSERT_TRUE(openAt(path, s).ok());
  ASSERT_TRUE(s->ready().ok());
  ASSERT_EQ(rename(path.c_str(), dir.file("away.db").c_str()), 0);
  EXPECT_EQ(s->ready(), Error("the database file " + path + " is gone"));
  std::ofstream(path) << "";  // another file at the path
  EXPECT_EQ(s->ready(), Error("the database file " + path + " was replaced"));
  ASSERT_EQ(rename(dir.file("away.db").c_str(), path.c_str()), 0);
  EXPECT_TRUE(s->ready().ok());
}

TEST(StoreBackup, CopiesIntoANewOwnerOnlyFileAndNeverOverwrites) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  std::unique_ptr<Store> s;
  ASSERT_TRUE(openAt(path, s).ok());
  std::string code;
  Time expires;
  ASSERT_TRUE(s->createCode({}, code, expires).ok());

  const mode_t before = umask(0);  // the widest umask: 0600 must still hold
  const Error made = backupSQLite(path, dir.file("copy.db"), std::chrono::seconds(5));
  umask(before);
  ASSERT_TRUE(made.ok()) << made.text();
  struct stat st {};
  ASSERT_EQ(stat(dir.file("copy.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::unique_ptr<Store> copy;
  ASSERT_TRUE(openAt(dir.file("copy.db"), copy).ok());
  ASSERT_TRUE(copy->check().ok());
  protocol::Device d;
  EXPECT_TRUE(copy->enroll(enrollment(code, "dev-c"), d).ok());  // the code came along

  // An existing file is refused and left as it was; a missing source makes
  // nothing.
  std::ofstream(dir.file("taken")) << "mine";
  EXPECT_EQ(backupSQLite(path, dir.file("taken"), std::chrono::seconds(5)),
            Error(dir.file("taken") + " exists: a backup never overwrites a file"));
  std::ifstream in(dir.file("taken"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  EXPECT_EQ(backupSQLite(dir.file("none.db"), dir.file("new.db"), std::chrono::seconds(5)),
            Error("no database at " + dir.file("none.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.db")));
}

}  // namespace
}  // namespace qx::registry
