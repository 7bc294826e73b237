// The simulator's state directory: what a run of many devices must remember
// so that the next run resumes where it stopped.
//
//   device-000001.json ...  one record per device (its State, the digest of
//                           its enrollment code, the sequence below which
//                           nothing is sent again, whether it was revoked), replaced
//                           whole by write-then-rename, mode 0600
//   codes-used              SHA-256 of every enrollment code ever handed to
//                           a device, one per line, appended and synced
//                           before the code is sent: a code is never handed
//                           out twice, even after a crash
//   ledger                  one JSON line per acknowledged sample: device,
//                           sequence and SHA-256 of the body sent, appended
//                           as each acknowledgement arrives
//
// The directory holds private keys: it is created 0700. No code is ever
// written, only its digest. One simulator uses a directory at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "internal/deviceagent/state.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/fields.h"

namespace qx::agent {

struct DeviceRecord {
  State Device;
  std::string CodeDigest;    // SHA-256 hex of the enrollment code, once one is chosen
  uint64_t Sent = 0;         // the highest sequence ever sent; the next is one more
  bool Revoked = false;      // a sample was refused CONNECT_DEVICE_REVOKED: final
  bool RevokeAsked = false;  // the run asked the registry to revoke it
};

// One ledger line.
struct LedgerEntry {
  std::string Device;
  uint64_t Sequence = 0;
  std::string SHA256;
};

class StateDir {
 public:
  StateDir() = default;
  ~StateDir();
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  // Creates path (0700) when missing and reads the codes used so far.
  Error open(const std::string& path);

  std::string devicePath(std::size_t index) const;
  // Reads device index's record; found is false when it has none yet.
  Error loadDevice(std::size_t index, DeviceRecord& out, bool& found) const;
  Error saveDevice(std::size_t index, const DeviceRecord& record, bool sync) const;

  bool codeUsed(const std::string& digest) const { return used_.count(digest) != 0; }
  // Records the code as used, synced, before it is sent.
  Error markCodeUsed(const std::string& digest);

  Error appendLedger(const LedgerEntry& entry);

  // Brings everything written to the directory's file system to the disk.
  Error sync() const;

 private:
  std::string path_;
  std::set<std::string> used_;
  int codesFd_ = -1, ledgerFd_ = -1;
};

// Every line of the ledger at path.
Error readLedger(const std::string& path, std::vector<LedgerEntry>& out);

}  // namespace qx::agent

template <>
struct qx::json::Fields<qx::agent::DeviceRecord> {
  using R = qx::agent::DeviceRecord;
  static constexpr auto list =
      std::tuple{field("device", &R::Device), field("code_sha256", &R::CodeDigest, Omit::Empty),
                 field("sent", &R::Sent), field("revoked", &R::Revoked),
                 field("revoke_asked", &R::RevokeAsked)};
};

template <>
struct qx::json::Fields<qx::agent::LedgerEntry> {
  using L = qx::agent::LedgerEntry;
  static constexpr auto list = std::tuple{
      field("device", &L::Device), field("sequence", &L::Sequence), field("sha256", &L::SHA256)};
};
