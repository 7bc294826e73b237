#include "cmd/quorix-registry/password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "internal/platform/password/password.h"

namespace qx::registry::cli {
namespace {

// One line from fd, without its line end; false at once at end of input.
bool readLine(int fd, std::string& out) {
  out.clear();
  char ch = 0;
  bool any = false;
  while (::read(fd, &ch, 1) == 1) {
    any = true;
    if (ch == '\n') return true;
    // A line far longer than any password is cut here, and refused below.
    if (out.size() <= password::kMaxBytes) out += ch;
  }
  return any;
}

// Echo off while the password is typed, back as it was afterwards.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    on_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (on_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
};

}  // namespace

Error readNewPassword(int fd, std::string& out) {
  out.clear();
  if (isatty(fd)) {
    std::string again;
    {
      NoEcho quiet(fd);
      std::fputs("new password: ", stderr);
      std::fflush(stderr);
      const bool first = readLine(fd, out);
      std::fputs("\nagain: ", stderr);
      std::fflush(stderr);
      const bool second = first && readLine(fd, again);
      std::fputs("\n", stderr);
      if (!second) return Error("no password given");
    }
    if (out != again) return Error("the two passwords differ");
  } else if (!readLine(fd, out)) {
    return Error("no password on standard input");
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (out.size() < kMinPasswordBytes) return Error("a password has at least 12 characters");
  if (out.size() > password::kMaxBytes) return Error("a password has at most 1024 bytes");
  return Error();
}

}  // namespace qx::registry::cli
