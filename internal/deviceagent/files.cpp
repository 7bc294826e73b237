/*
 * Reads whole files into a string under a size limit, with one read loop shared by a plain reader
 * and a stricter one for secrets. The stricter one opens the file, checks type, owner and mode on
 * the open descriptor, reads only if they pass, and trims after closing.
 */
#include "internal/deviceagent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx::agent {
namespace {

// Leaves closing fd to the caller, and sets out only once the end of the file is reached.
Error readOpen(int fd, const std::string& path, std::size_t maxBytes, std::string& out) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    // Tested before appending, so text never outgrows the limit; a file of exactly maxBytes is
    // still accepted.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes)
      return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    text.append(buf, static_cast<std::size_t>(n));
  }
  out = std::move(text);
  return {};
}

}  // namespace

Error readFile(const std::string& path, std::size_t maxBytes, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("cannot open " + path + ": " + std::strerror(errno));
  Error err = readOpen(fd, path, maxBytes, out);
  ::close(fd);
  return err;
}

Error readSecretFile(const std::string& path, std::string& out) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check could
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  Error err;
  // Asks the descriptor and not the path, so the file checked is the file read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = Error("cannot stat " + path + ": " + std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = Error(path + " is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    err = Error(path + " belongs to another user; a key file must be the caller's own");
  } else if ((st.st_mode & 077) != 0) {
    // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 gives 0.
    err = Error(path + " is accessible to others; chmod 600 " + path + " and replace the key");
  } else {
    err = readOpen(fd, path, 64 * 1024, out);
  }
  ::close(fd);
  if (err) return err;
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return Error(path + " holds no key");
  const auto last = out.find_last_not_of(" \t\r\n");
  // Both positions are inclusive, hence the + 1: in " key\n" they are 1 and 3, which gives 3
  // characters. White space inside the secret stays.
  out = out.substr(first, last - first + 1);
  return {};
}

}  // namespace qx::agent
