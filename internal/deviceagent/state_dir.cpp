/*
 * Keeps the progress of many devices in one directory so that a later run can resume. A successful
 * open comes before other use: it sets the path, loads the used digests into memory and opens the
 * two append-only files, which stay open until the destructor. Device records are replaced whole
 * through replaceFile, while digests and ledger entries are appended as lines, to be read back
 * through eachLine by open and readLedger.
 */
#include "internal/deviceagent/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/deviceagent/files.h"
#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

std::string sysError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A write may take only part of the text: if 60 of 100 bytes go out, the next call starts at byte
// 60. The path serves the error text only.
Error writeAll(int fd, std::string_view text, const std::string& path) {
  std::size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(sysError("cannot write", path));
    put += static_cast<std::size_t>(n);
  }
  return {};
}

// Calls line(text) for every non-empty line of the file at path; a missing
// file has none.
template <class Line>
Error eachLine(const std::string& path, Line&& line) {
  if (::access(path.c_str(), F_OK) != 0) return {};
  std::string text;
  // The whole file is held in text, up to 16 GiB, and line gets views into it, so a callback must
  // copy what it keeps.
  if (Error err = readFile(path, std::size_t{1} << 34, text)) return err;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a newline still counts. In "a\n\nb", position 0 gives "a", position 2 is
    // an empty line and is skipped, and position 3 gives "b".
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) {
      if (Error err = line(std::string_view(text).substr(pos, nl - pos))) return err;
    }
    pos = nl + 1;
  }
  return {};
}

}  // namespace

StateDir::~StateDir() {
  if (codesFd_ >= 0) ::close(codesFd_);
  if (ledgerFd_ >= 0) ::close(ledgerFd_);
}

Error StateDir::open(const std::string& path) {
  // An existing directory is accepted here, but mkdir sets no mode on it, so owner and mode are
  // checked below in either case.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(sysError("cannot create the state directory", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error("the state directory " + path + " is not a directory");
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Error("the state directory " + path +
                 " must belong to this user and be closed to everyone else (chmod 700)");
  path_ = path;
  const std::string codes = path + "/codes-used";
  // Read before the open below creates the file; on a first run it is missing and the set stays
  // empty.
  if (Error err = eachLine(codes, [&](std::string_view l) -> Error {
        used_.insert(std::string(l));
        return {};
      }))
    return err;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  codesFd_ = ::open(codes.c_str(), flags, 0600);
  if (codesFd_ < 0) return Error(sysError("cannot open", codes));
  const std::string ledger = path + "/ledger";
  ledgerFd_ = ::open(ledger.c_str(), flags, 0600);
  if (ledgerFd_ < 0) return Error(sysError("cannot open", ledger));
  return {};
}

std::string StateDir::devicePath(std::size_t index) const {
  char name[32];
  // Indexes count from 0 and file names from 1: index 0 gives "/device-000001.json". Six digits is
  // a minimum width, so index 1000000 gives seven digits and is not cut.
  std::snprintf(name, sizeof name, "/device-%06zu.json", index + 1);
  return path_ + name;
}

Error StateDir::loadDevice(std::size_t index, DeviceRecord& out, bool& found) const {
  const std::string path = devicePath(index);
  // A device without a record returns success with found false; out changes only when a record
  // decodes.
  found = false;
  if (::access(path.c_str(), F_OK) != 0) return {};
  std::string text;
  if (Error err = readFile(path, kMaxStateBytes, text)) return err;
  DeviceRecord r;
  if (Error err = json::decode(text, r, json::Mode::Strict))
    return Error("device record " + path + " is damaged: " + err.text());
  out = std::move(r);
  found = true;
  return {};
}

Error StateDir::saveDevice(std::size_t index, const DeviceRecord& record, bool sync) const {
  std::string text;
  if (Error err = json::encode(record, text)) return err;
  text.push_back('\n');
  // Without sync the replacement is still atomic for other readers, and one later call to sync()
  // can flush many records together.
  return replaceFile(devicePath(index), text, sync);
}

Error StateDir::markCodeUsed(const std::string& digest) {
  if (Error err = writeAll(codesFd_, digest + "\n", path_ + "/codes-used")) return err;
  if (::fsync(codesFd_) != 0) return Error(sysError("cannot sync", path_ + "/codes-used"));
  // Added last, so codeUsed does not report a digest whose write or sync failed in this call.
  used_.insert(digest);
  return {};
}

Error StateDir::appendLedger(const LedgerEntry& entry) {
  std::string line;
  if (Error err = json::encode(entry, line)) return err;
  line.push_back('\n');
  // One write per line with O_APPEND: lines never interleave or tear
  // short of a full disk.
  return writeAll(ledgerFd_, line, path_ + "/ledger");
}

Error StateDir::sync() const {
  // syncfs flushes the whole file system holding the ledger, which covers the appended lines and
  // the device records replaced without a sync of their own.
  if (::syncfs(ledgerFd_) != 0) return Error(sysError("cannot sync", path_));
  return {};
}

Error readLedger(const std::string& path, std::vector<LedgerEntry>& out) {
  // A missing ledger gives an empty list and no error. On a damaged line, the entries before it
  // stay in out.
  out.clear();
  return eachLine(path, [&](std::string_view l) -> Error {
    LedgerEntry e;
    if (Error err = json::decode(l, e, json::Mode::Strict))
      return Error("ledger line is damaged: " + err.text());
    out.push_back(std::move(e));
    return {};
  });
}

}  // namespace qx::agent
