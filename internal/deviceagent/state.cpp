/*
 * Loads the agent's state file and replaces files whole. Loading opens the path once and checks
 * owner, mode and size on that descriptor, so the file checked is the file read; the text must
 * then pass the strict JSON decoder and the key decoder. Saving encodes the State and hands the
 * text to replaceFile, which fills a temporary file, closes it and renames it over the target. An
 * Error that tests false means success.
 */
#include "internal/deviceagent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

std::string sysError(std::string_view what, const std::string& path, int err) {
  std::string s(what);
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(err);
  return s;
}

// The mask drops the file type and keeps the permission bits, so a regular file's 0100644 gives
// "0644".
std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can lose written data).
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when the close failed, so the destructor does not close a number that another
    // open may have been given since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Gives the directory whose entry a rename changes: "a/b" gives "a", "/b" gives "/", and a bare
// "b" gives ".".
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool stateExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error loadState(const std::string& path, State& out) {
  // O_NOFOLLOW makes a link as the last component fail with ELOOP. O_NONBLOCK keeps the open from
  // waiting for a writer on a FIFO, which the regular file check then refuses.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT)
      return Error("no state file at " + path + "; enroll the device first (quorix-device enroll)");
    if (err == ELOOP)
      return Error("state file " + path + " is a symbolic link; give the real path with --state");
    return Error(sysError("cannot open state file", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error(sysError("cannot stat state file", path, errno));
  if (!S_ISREG(st.st_mode)) return Error("state file " + path + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return Error("state file " + path + " belongs to another user; run the agent as its owner");
  // One group or other bit is enough to refuse: 0640 & 077 is 040. The owner's bits are not
  // tested, so 0400 passes.
  if ((st.st_mode & 077) != 0) {
    return Error("state file " + path + " is accessible to others (mode " + octal(st.st_mode) +
                 "); its keys may be exposed: chmod 600 " + path + " and consider re-enrolling");
  }
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxStateBytes)
    return Error("state file " + path + " is too large to be a state file");

  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may return less than asked, so each one continues at got. If the file shrank after
  // fstat, n == 0 ends the loop and the text is cut to what arrived.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(sysError("cannot read state file", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);

  State s;
  if (Error err = json::decode(text, s, json::Mode::Strict))
    return Error("state file " + path + " is damaged: " + err.text());
  // Decoded for its error alone; the State keeps the encoded strings.
  DeviceKeys keys;
  if (Error err = decodeKeys(s.keys(), keys))
    return Error("state file " + path + " is damaged: " + err.text());
  // Assigned after the last check, so a failed load leaves out untouched.
  out = std::move(s);
  return {};
}

Error saveState(const std::string& path, const State& state) {
  std::string text;
  if (Error err = json::encode(state, text)) return Error("cannot write the state: " + err.text());
  text.push_back('\n');
  return replaceFile(path, text, true);
}

Error replaceFile(const std::string& path, std::string_view text, bool sync) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());  // a leftover of a crashed run with the same pid
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error(sysError("cannot create", tmp, errno));
  // Failures from here on remove the temporary file and leave the target as it was. err is passed
  // by value because unlink may change errno.
  auto fail = [&](std::string_view what, int err) {
    ::unlink(tmp.c_str());
    return Error(sysError(what, tmp, err));
  };
  // The umask can only take bits away; set the mode exactly anyway.
  if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set the mode of", errno);
  std::size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write", errno);
    put += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a machine crash could leave the final name on data that never
  // reached the disk.
  if (sync && ::fsync(fd.get()) != 0) return fail("cannot sync", errno);
  if (fd.close() != 0) return fail("cannot close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot rename", errno);
  if (!sync) return {};
  // The rename itself must reach the disk before the caller acts on it.
  Fd dir(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace qx::agent
