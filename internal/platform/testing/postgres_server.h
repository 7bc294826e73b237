// A throwaway PostgreSQL server for tests and benchmarks: initdb and pg_ctl
// from Debian's versioned folder (/usr/lib/postgresql/<version>/bin) make a
// cluster in a temporary folder that listens only on a unix socket there,
// and the end of its scope stops it and removes the folder. initdb refuses
// to run as root, so under root the server runs as the user "postgres" (the
// Debian package makes it), owning the folder.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "internal/platform/core/error.h"
#include "internal/platform/testing/temp_dir.h"

extern char** environ;

namespace qx::registry {

struct TestPostgresOptions {
  // Off by default: tests want speed, and a killed registry process (not a
  // lost machine) is what they check. Benchmarks turn it on.
  bool fsync = false;
};

class TestPostgres {
 public:
  using Options = TestPostgresOptions;

  TestPostgres() = default;
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;
  ~TestPostgres() { stop(); }

  // The folder holding initdb and pg_ctl: the newest version under
  // /usr/lib/postgresql, or empty when there is none.
  static std::string binaries() {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      const auto bin = e.path() / "bin";
      if (std::filesystem::exists(bin / "initdb", ec) &&
          std::filesystem::exists(bin / "pg_ctl", ec)) {
        found.push_back(bin);
      }
    }
    if (found.empty()) return {};
    // Versions are numbers: compare by length first, so 9 sorts below 15.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      const std::string x = a.parent_path().filename(), y = b.parent_path().filename();
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    return found.back().string();
  }

  [[nodiscard]] Error start(Options o = {}) {
    const std::string bin = binaries();
    if (bin.empty()) {
      return Error(
          "the PostgreSQL server programs (initdb, pg_ctl in /usr/lib/postgresql/<version>/bin) "
          "are missing: ./dev installs them (Debian packages postgresql and postgresql-client)");
    }
    folder_.emplace("quorix-pg", "/tmp");  // short: a socket path has room for 107 bytes
    dir_ = folder_->path();
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr)
        return Error("running as root and there is no user postgres to run the server as");
      user_ = "postgres";
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return Error("chown " + dir_ + " failed");
    }
    if (!exec({bin + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8",
               "--locale=C", "--no-sync"})) {
      return Error("initdb failed: " + log());
    }
    const std::string settings =
        "-k " + dir_ + " -c listen_addresses= -c max_connections=60" +
        " -c shared_buffers=16MB -c fsync=" + (o.fsync ? "on" : "off") +
        (o.fsync ? "" : " -c synchronous_commit=off -c full_page_writes=off");
    if (!exec({bin + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "60", "-l", dir_ + "/server.log",
               "-o", settings, "start"})) {
      return Error("pg_ctl start failed: " + log());
    }
    bin_ = bin;
    settings_ = settings;
    return Error();
  }

  // Stops the running server but keeps its cluster; resume() starts it again
  // on the same socket with the same data: a database that goes away and
  // comes back. Fast: sessions are ended and the server shuts down cleanly;
  // immediate: it stops at once, as a crash would, and recovers at resume().
  enum class Shutdown { Fast, Immediate };
  [[nodiscard]] bool pause(Shutdown how = Shutdown::Fast) {
    return !bin_.empty() && exec({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-m",
                                  how == Shutdown::Fast ? "fast" : "immediate", "stop"});
  }
  [[nodiscard]] bool resume() {
    return !bin_.empty() && exec({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "60", "-l",
                                  dir_ + "/server.log", "-o", settings_, "start"});
  }

  // Stops the server at once (nothing it holds matters) and removes it.
  void stop() {
    if (!bin_.empty()) {
      (void)exec({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-m", "immediate", "stop"});
      bin_.clear();
    }
    settings_.clear();
    folder_.reset();
    dir_.clear();
  }

  // A connection string for the database name on this server.
  std::string conninfo(const std::string& name) const {
    return "host=" + dir_ + " port=5432 user=postgres dbname=" + name;
  }
  // The same as a URL (the socket folder, percent-encoded, as the host).
  std::string url(const std::string& name) const {
    std::string host;
    for (char c : dir_) host += c == '/' ? std::string("%2F") : std::string(1, c);
    return "postgresql://postgres@" + host + ":5432/" + name;
  }

  // Makes a new, empty database and sets conninfo to it.
  [[nodiscard]] Error newDatabase(std::string& conninfo) {
    static std::atomic<int> serial{0};
    const std::string name = "qx_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    PGconn* pg = PQconnectdb(this->conninfo("postgres").c_str());
    Error err;
    if (PQstatus(pg) != CONNECTION_OK) {
      err = Error(std::string("connect: ") + PQerrorMessage(pg));
    } else {
      // The name is made above from numbers; no outside text reaches it.
      PGresult* r = PQexec(pg, ("CREATE DATABASE " + name).c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK)
        err = Error(std::string("create database: ") + PQerrorMessage(pg));
      PQclear(r);
    }
    PQfinish(pg);
    if (err.ok()) conninfo = this->conninfo(name);
    return err;
  }

  const std::string& dir() const { return dir_; }

 private:
  // Runs argv (as the server's user when there is one) and waits; true on
  // exit status 0. Output goes to the folder's tool.log.
  bool exec(std::vector<std::string> argv) {
    if (!user_.empty()) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", user_, "--"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string logPath = dir_ + "/tool.log";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  std::string log() const {
    std::string text;
    for (const char* f : {"/tool.log", "/server.log"}) {
      std::ifstream in(dir_ + f);
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  std::optional<::qx::test::TempDir> folder_;
  std::string dir_, bin_, user_;  // dir_: folder_'s path while there is one
  std::string settings_;          // the server options of start(), for resume()
};

}  // namespace qx::registry
