// Password hashes for people who log in: Argon2id, in the PHC string form
// ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash") that carries its own
// parameters and salt, so that stronger parameters later still verify the
// hashes stored before them.
//
// Each hash takes about 19 MiB and tens of milliseconds of one core; a Gate
// bounds how many run at once, so that a flood of logins cannot take the
// machine's memory or CPU.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace qx::password {

struct Params {
  uint32_t memoryKiB = 19 * 1024;
  uint32_t passes = 2;
  uint32_t lanes = 1;
};

// Passwords longer than this are refused rather than hashed: the work of a
// hash must not grow with what a stranger sends.
inline constexpr std::size_t kMaxBytes = 1024;

// Hashes password with a fresh random salt.
[[nodiscard]] Error hash(std::string_view password, std::string& encoded, const Params& p = {});

// Whether password is the one encoded holds. A malformed encoded is an
// error, not a mismatch.
[[nodiscard]] Error verify(std::string_view encoded, std::string_view password, bool& match);

// A new random password of 22 characters (128 bits, base64url), for an
// operator who is given one rather than asked for one.
[[nodiscard]] Error generate(std::string& out);

// At most `slots` hashes or verifications at once; a caller finding every
// slot taken waits up to `wait`, then gets kBusy without hashing.
class Gate {
 public:
  static constexpr std::string_view kBusy = "password checks busy";

  Gate(int slots, std::chrono::milliseconds wait) : slots_(slots), free_(slots), wait_(wait) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  [[nodiscard]] Error hash(std::string_view password, std::string& encoded, const Params& p = {});
  [[nodiscard]] Error verify(std::string_view encoded, std::string_view password, bool& match);

  // The most hashes and verifications that ran at once so far.
  int peak() const;

 private:
  bool enter();
  void leave();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  const int slots_;
  int free_;
  std::chrono::milliseconds wait_;
  int peak_ = 0;
};

}  // namespace qx::password
