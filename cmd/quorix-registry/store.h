// The registry's durable state and the rules around it: enrollment codes,
// devices, pending challenges and telemetry samples in one SQLite database.
//
// Each operation is one transaction on a connection of its own (concurrent
// samples share one, see sample()), so a Store may be used from many threads
// at once and beside other processes (the administration commands) on the
// same file. Every write that an operation reports as done is committed with
// synchronous=FULL before it returns.
//
// Results are Errors whose text is a code (see codes.h); storage trouble is
// "CONNECT_REGISTRY_UNAVAILABLE", with SQLite's message sent to the log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorix-registry/inputs.h"
#include "cmd/quorix-registry/sqlite.h"
#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/platform/netip/prefix.h"

namespace qx::registry {

inline constexpr int64_t kSecond = 1000000000;

struct StoreOptions {
  std::string path;
  // How long a write waits for another writer before giving up.
  int busyTimeoutMs = 5000;
  // The address pools, by index; empty means the protocol's Pools. Each must
  // be IPv4 with a length of at most 30 (room for one device).
  std::vector<netip::Prefix> pools;
  // The clock; empty means Time::now.
  std::function<Time()> now;
  // Receives SQLite's message whenever an operation fails on storage.
  std::function<void(std::string_view)> log;
  // Pending, unexpired challenges one device may have at once.
  int maxPendingChallenges = 64;
  // How far ahead of the registry's clock a challenge may expire.
  int64_t maxChallengeLifetime = 5 * 60 * kSecond;
};

// What "code create" records with a new code.
struct CodeOptions {
  int64_t ttl = 24 * 3600 * kSecond;
  std::string siteID, siteName, enterpriseID, enterpriseName;
};

// One stored sample, as "samples show" lists it.
struct StoredSample {
  int64_t id = 0;
  int64_t sequence = 0;
  Time received;
  std::string body;  // the Telemetry record's JSON text
};

struct PurgeCounts {
  int64_t challenges = 0;
  int64_t codes = 0;
};

class Store {
 public:
  // Opens the database (creating it when missing) and applies the schema's
  // migrations. Error texts describe the problem for the operator.
  static Error open(StoreOptions options, std::unique_ptr<Store>& out);

  // The six actions.
  Error device(std::string_view id, protocol::Device& out);
  Error enroll(const EnrollInput& in, protocol::Device& out);
  Error challenge(const protocol::Challenge& c);
  Error consume(const protocol::Challenge& c);
  Error sample(std::string_view deviceID, const protocol::Telemetry& t,
               protocol::Acknowledgement& out);
  // Unrevoked devices by ascending id; a present, possibly empty list.
  Error peers(std::vector<protocol::Device>& out);

  // Administration.
  // Makes a code of 43 URL-safe characters (32 random bytes); only its digest
  // is stored, so this is the one time it can be seen.
  Error createCode(const CodeOptions& options, std::string& code, Time& expires);
  // Every device, revoked ones included, by ascending id.
  Error devices(std::vector<protocol::Device>& out);
  // Revokes the device and drops its pending challenges. Revoking a revoked
  // device changes nothing and succeeds.
  Error revoke(std::string_view id);
  // The device's latest n samples, newest first.
  Error samples(std::string_view id, int n, std::vector<StoredSample>& out);
  // Deletes expired challenges and codes.
  Error purge(PurgeCounts& out);

  ~Store();

 private:
  class Lease;
  explicit Store(StoreOptions options);
  Lease connection();
  void release(std::unique_ptr<Conn> c);
  Error storage(Conn& c);
  Time now() const;

  Error findDevice(Conn& c, std::string_view id, protocol::Device& out, bool& found);
  // Whether the device is revoked; "CONNECT_DEVICE_NOT_FOUND" when unknown.
  Error deviceState(Conn& c, std::string_view id, bool& revoked);
  // Success for a known, unrevoked device; its refusal code otherwise.
  Error activeDevice(Conn& c, std::string_view id);
  // Runs a device listing query (sql must be static, see Conn::query).
  Error listDevices(std::string_view sql, std::vector<protocol::Device>& out);
  Error allocate(Conn& c, const std::vector<int64_t>& offered, int64_t& pool, uint32_t& addr,
                 bool& found);

  struct PendingSample;
  // Stores a batch of samples in one transaction and sets each one's result.
  void writeSamples(const std::vector<PendingSample*>& batch);
  static constexpr size_t kMaxSamplesPerCommit = 64;

  StoreOptions options_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;

  std::mutex batchMu_;  // guards queue_ and writing_
  std::condition_variable batchCv_;
  std::vector<PendingSample*> queue_;  // samples waiting for a commit
  bool writing_ = false;               // a caller is committing a batch
};

}  // namespace qx::registry
