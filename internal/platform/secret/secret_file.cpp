/*
 * Opens a file, checks its type and mode on the open descriptor, reads it whole and cuts it into
 * trimmed lines. Each failure returns at once with a message built from the path, the mode, a
 * count or the system's error text. The caller's vector is cleared first and filled in one step at
 * the end, so a failed call leaves it empty.
 */
#include "internal/platform/secret/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qx::secret {
namespace {

// Key files are a few lines; anything larger is not one.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// Compares fixed characters, so neither the locale nor the sign of char plays a part.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string modeText(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits: a st_mode of 0100644 prints as "0644".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Error readSecretFile(const std::string& path, std::size_t maxSecrets,
                     std::vector<std::string>& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error("cannot read " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The mode of the file opened, not of whatever the path names later.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  if ((st.st_mode & S_IROTH) != 0) {
    return Error(path + " is readable by every user (mode " + modeText(st.st_mode) +
                 "); allow only its owner and group");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("cannot read " + path + ": " + std::strerror(errno));
    }
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so exactly 65536 bytes still pass and text overshoots by at most
    // one buffer.
    if (text.size() > kMaxFileSize) return Error(path + " is too large for a key file");
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A view into text, copied only when kept. For "k-1 \t\r\n" end is 6, the view shrinks to
    // "k-1", and start becomes 7, the size, which ends the loop.
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  if (lines.empty()) return Error(path + " holds no secret");
  if (lines.size() > maxSecrets) {
    return Error(path + " holds " + std::to_string(lines.size()) + " lines, at most " +
                 std::to_string(maxSecrets));
  }
  out = std::move(lines);
  return {};
}

}  // namespace qx::secret
