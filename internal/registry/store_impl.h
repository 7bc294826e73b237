// What the files implementing the store share: the connection lease, the
// retry loop every store transaction runs in, and the checks and digests of
// texts before they are stored. A transaction that loses a race (a serialization
// failure on PostgreSQL, a constraint a concurrent writer got to first) is
// run again from the start after a short random pause, so the caller never
// sees the race and a device is never answered twice.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/utf8.h"
#include "internal/registry/codes.h"
#include "internal/registry/nanos.h"
#include "internal/registry/store.h"

namespace qx::registry {

// A transaction that lost a race is run again this many times at most.
inline constexpr int kMaxAttempts = 30;
// Internal: the transaction lost a race; never leaves the store.
inline constexpr std::string_view kRetry = "retry";

// The SHA-256 digest of data, as the bytes stored for codes and tokens.
inline std::string digestOf(std::string_view data) {
  const crypto::Sha256Digest d = crypto::sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The first 12 hex digits of a digest: names a code or a token in the audit
// without giving it away.
inline std::string digestPrefix(std::string_view digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char b : digest.substr(0, 6)) {
    out += kHex[static_cast<unsigned char>(b) >> 4];
    out += kHex[static_cast<unsigned char>(b) & 0xf];
  }
  return out;
}

// Text that both engines store as it is: well-formed UTF-8 without NUL
// (PostgreSQL refuses anything else). Text that is not can name nothing
// stored.
inline bool storable(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    if (*p == 0) return false;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = json::utf8::sequenceLength(p, e);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// A connection borrowed from the store and given back at the end of scope.
class Store::Lease {
 public:
  Lease(Store* s, std::unique_ptr<Conn> c) : s_(s), c_(std::move(c)) {}
  Lease(Lease&&) = default;
  ~Lease() {
    if (c_) s_->release(std::move(c_));
  }
  explicit operator bool() const { return c_ != nullptr; }
  Conn& operator*() { return *c_; }
  Conn* operator->() { return c_.get(); }

 private:
  Store* s_;
  std::unique_ptr<Conn> c_;
};

template <class F>
Error Store::run(F&& body) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  for (int attempt = 1;; ++attempt) {
    Error err;
    {
      Lease c = connection();
      if (!c) return Error(codes::kUnavailable);
      err = body(*c);
      if (err != Error(kRetry)) return err;
      if (attempt == kMaxAttempts) {
        if (options_.log)
          options_.log("gave up after " + std::to_string(attempt) + " tries: " + c->message());
        return Error(codes::kUnavailable);
      }
    }
    // Racing transactions that pause for different times mostly do not
    // meet again.
    const std::chrono::microseconds upTo = std::chrono::milliseconds(std::min(2 * attempt, 40));
    std::this_thread::sleep_for(std::chrono::microseconds(jitter() % (upTo.count() + 1)));
  }
}

template <class F>
Error Store::audited(const Actor& by, AuditEvent* recorded, F&& change) {
  if (!storable(by.name) || !storable(by.source)) {
    return Error("the actor must be UTF-8 without NUL");
  }
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  AuditEvent row;
  Error err = run([&](Conn& c) -> Error {
    row = AuditEvent{0, fromNanos(nowNs), by.name, by.source, {}, {}, "{}"};
    Txn txn(c);
    if (txn.begun()) return storage(c);
    if (Error e = change(c, nowNs, row)) return e;
    if (Error e = appendAudit(c, row)) return e;
    if (txn.commit()) return storage(c);
    return Error();
  });
  if (!err && recorded != nullptr) *recorded = std::move(row);
  return err;
}

}  // namespace qx::registry
