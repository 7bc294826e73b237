/*
 * Starts a program with posix_spawn, its streams wired to pipes or files, and follows it without a
 * helper thread. Pipes are emptied only inside calls: wait, out, err and awaitErrLine all go
 * through pull, which appends to the stream's text. The end of the child is noticed by running,
 * which reaps it once and stores the status; signal and the destructor ask running first, so they
 * never signal a pid already reaped. A separate function looks a program up in PATH.
 */
#include "internal/platform/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace qx::test {
namespace {

using namespace std::chrono_literals;

// A child ended by SIGTERM (15) gives 128 + 15 = 143, the number a shell reports.
int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How long out() and err() wait for the end of a pipe once the child has
// ended; reached only when something else still holds the pipe open.
constexpr auto kDrain = 10s;

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           Options options) {
  out_.file = std::move(options.outFile);
  err_.file = std::move(options.errFile);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = options.inFile.empty() ? "/dev/null" : options.inFile;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  // -1 marks a stream without a pipe, so the clean-up below closes only what was opened.
  int writeEnds[2] = {-1, -1};
  Stream* streams[2] = {&out_, &err_};
  bool ready = true;
  for (int i = 0; i < 2; ++i) {
    Stream& s = *streams[i];
    const int target = STDOUT_FILENO + i;
    if (!s.file.empty()) {
      posix_spawn_file_actions_addopen(&actions, target, s.file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      continue;
    }
    int p[2];
    // Close-on-exec keeps the original descriptors out of this child and of others started
    // meanwhile. A stray copy of a write end would keep the reader from seeing the end of the
    // stream.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ready = false;
      break;
    }
    s.fd = p[0];
    writeEnds[i] = p[1];
    // dup2 clears close-on-exec on the child's copy only.
    posix_spawn_file_actions_adddup2(&actions, p[1], target);
  }

  // These arrays point into program, args and options.env, which must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A given but empty list leaves only the terminator: the child then starts with no variables,
  // rather than with the test's.
  if (options.env) {
    for (auto& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  int rc = ready ? 0 : errno;
  if (ready) {
    rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                       options.env ? envp.data() : environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends whether or not the start worked; while it held one, pull
  // would never see the end of the pipe.
  for (const int fd : writeEnds) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    // As a shell reports a program it could not run.
    pid_ = -1;
    ended_ = true;
    status_ = 127;
    // Kept in text even when stderr goes to a file: collect adds text after the file's contents,
    // so err() shows the reason either way.
    err_.text = "cannot start " + program + ": " + std::strerror(rc) + "\n";
  }
}

ChildProcess::~ChildProcess() {
  // This call also reaps a child that has just ended. Otherwise the child is killed and waited
  // for, which leaves no zombie.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const Stream* s : {&out_, &err_}) {
    if (s->fd >= 0) ::close(s->fd);
  }
}

bool ChildProcess::running() {
  if (ended_) return false;
  int st = 0;
  // WNOHANG makes this a glance: 0 means the child still runs, its pid means it was reaped just
  // now.
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    ended_ = true;
    status_ = statusOf(st);
  } else if (r < 0 && errno != EINTR) {
    ended_ = true;  // not ours to wait for any more: nothing will change
  }
  return !ended_;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    // Emptying the pipes keeps a chatty child from blocking on a full one.
    while (pull(out_, 0) > 0 || pull(err_, 0) > 0) {
    }
    // The child's end is found by looking every 2 ms, so a short child costs little more than its
    // own run time. Output written just before the end may still be in the pipes; collect fetches
    // it.
    std::this_thread::sleep_for(2ms);
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

int ChildProcess::pull(Stream& s, int timeoutMs) {
  if (s.fd < 0) return -1;
  pollfd p{s.fd, POLLIN, 0};
  // A pipe whose writers have all closed also counts as ready; the read below then returns 0 and
  // the end is recorded.
  const int ready = ::poll(&p, 1, timeoutMs);
  if (ready <= 0) return 0;  // nothing yet (or interrupted)
  char buf[4096];
  const ssize_t n = ::read(s.fd, buf, sizeof buf);
  if (n > 0) {
    s.text.append(buf, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  ::close(s.fd);
  // Later pulls return -1 at once, and the destructor does not close the descriptor again.
  s.fd = -1;
  return -1;
}

std::string ChildProcess::collect(Stream& s) {
  if (!s.file.empty()) return slurp(s.file) + s.text;
  if (running()) {
    while (pull(s, 0) > 0) {
    }
  } else {
    // The child is gone, so the loop reads on through empty waits (0) until the end of the pipe
    // (-1). A process the child left behind may hold the write end, hence the time limit.
    const auto end = std::chrono::steady_clock::now() + kDrain;
    while (pull(s, 100) >= 0 && std::chrono::steady_clock::now() < end) {
    }
  }
  return s.text;
}

std::string ChildProcess::out() { return collect(out_); }
std::string ChildProcess::err() { return collect(err_); }

std::string ChildProcess::awaitErrLine(std::string_view what, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A reference, so each search sees what pull has added. The search starts at the beginning, so
    // a line read earlier by wait or err() is found too.
    const std::string& t = err_.text;
    if (const std::size_t at = t.find(what); at != std::string::npos) {
      if (const std::size_t nl = t.find('\n', at); nl != std::string::npos) {
        // In "x\nlistening on :7\n" a search for "listening" gives at = 2 and before = 1, so the
        // line starts at 2. Without an earlier newline it starts at 0.
        const std::size_t before = t.rfind('\n', at);
        const std::size_t start = before == std::string::npos ? 0 : before + 1;
        return t.substr(start, nl - start);
      }
    }
    if (std::chrono::steady_clock::now() >= end || pull(err_, 50) < 0) return {};
  }
}

std::string programOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated like an empty one: a single empty entry, the working folder.
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty entry means the working folder, as it does for a shell.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Tested after the lookup so that the last entry is tried too. For "/a:/b" the first colon is
    // at 2, three characters go, and "/b" is left with no colon.
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace qx::test
