// A program started as a child process for tests that run the real binaries.
// Its standard input is /dev/null or a file the test names; its standard output and error are each
// captured through a pipe, or written to a file the test names (so that a
// long-running server's log survives the test for a person to read). Every
// wait is bounded; a child still running when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test {

class ChildProcess {
 public:
  struct Options {
    // The child's whole environment ("NAME=value" each); absent: the test's.
    std::optional<std::vector<std::string>> env;
    // Files that receive stdout and stderr (created or truncated); empty:
    // captured through a pipe.
    std::string outFile, errFile;
    // A file read as standard input; empty: /dev/null.
    std::string inFile;
  };

  // Starts program with args (its argv[0] is program itself). When the
  // start fails, started() is false, the exit status is 127 and err() says
  // why.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               Options options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // True until the child has ended (collecting its status when it has).
  bool running();
  // The exit status (128 + the signal for a child ended by one), or -1 when
  // it is still running after limit.
  int wait(std::chrono::milliseconds limit);
  // Sends sig while the child runs; a no-op after it has ended.
  void signal(int sig);

  // What the child has written so far; once it has ended, all of it.
  std::string out();
  std::string err();

  // Reads a piped stderr until a whole line containing what arrives, the
  // stream ends or limit passes. Returns that line without its newline, or
  // "".
  std::string awaitErrLine(std::string_view what, std::chrono::milliseconds limit);

 private:
  struct Stream {
    int fd = -1;       // the read end of the pipe; -1 for a file
    std::string file;  // the file, when not piped
    std::string text;  // read from the pipe so far
  };
  // Moves what the pipe holds into text, waiting at most timeoutMs for the
  // first bytes. The count of bytes read; 0 for none yet; -1 once the pipe
  // is at its end (or never was one).
  static int pull(Stream& s, int timeoutMs);
  std::string collect(Stream& s);

  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  Stream out_, err_;
};

// The path of the executable name in the folders of PATH, as a shell would
// find it, or "" when none holds it: a test names a missing program and
// fails rather than failing later on a start that cannot work.
std::string programOnPath(std::string_view name);

}  // namespace qx::test
