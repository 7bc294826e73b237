/*
 * Makes and checks Argon2id hashes through the argon2 library, and limits how many run at the same
 * time. The free functions do the work and keep no state here; Gate puts each of them between
 * enter and leave, which share a slot count under one mutex. That mutex is held to take or give
 * back a slot, not while hashing.
 */
#include "internal/platform/password/password.h"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"

namespace qx::password {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Parameters an encoded hash may ask of verify: a stored hash is trusted
// data, but a damaged or planted one must not take the machine's memory.
constexpr uint32_t kMaxMemoryKiB = 1024 * 1024;

}  // namespace

Error hash(std::string_view password, std::string& encoded, const Params& p) {
  if (password.size() > kMaxBytes) return Error("password longer than 1024 bytes");
  std::array<uint8_t, kSaltBytes> salt;
  if (Error err = crypto::randomBytes(salt)) return err;
  // argon2_encodedlen counts the closing NUL, up to which the assign below reads.
  std::vector<char> out(
      argon2_encodedlen(p.passes, p.memoryKiB, p.lanes, kSaltBytes, kHashBytes, Argon2_id));
  const int rc =
      argon2id_hash_encoded(p.passes, p.memoryKiB, p.lanes, password.data(), password.size(),
                            salt.data(), salt.size(), kHashBytes, out.data(), out.size());
  if (rc != ARGON2_OK) return Error(std::string("password hash: ") + argon2_error_message(rc));
  encoded.assign(out.data());
  return Error();
}

Error verify(std::string_view encoded, std::string_view password, bool& match) {
  match = false;
  if (password.size() > kMaxBytes) return Error();  // no stored password is that long
  // The memory cost is read before argon2 allocates it.
  const std::size_t m = encoded.find("$m=");
  if (!encoded.starts_with("$argon2id$") || m == std::string_view::npos) {
    return Error("password hash: not an Argon2id hash");
  }
  uint64_t memory = 0;
  for (std::size_t i = m + 3; i < encoded.size() && encoded[i] >= '0' && encoded[i] <= '9'; ++i) {
    memory = memory * 10 + static_cast<uint64_t>(encoded[i] - '0');
    // Checked at each digit, so memory is at most 1048576 before the next step and cannot
    // overflow, however long the digits run. With 4194304 the seventh digit trips it.
    if (memory > kMaxMemoryKiB) return Error("password hash: memory cost out of bounds");
  }
  const std::string text(encoded);  // argon2 wants a terminated string
  const int rc = argon2id_verify(text.c_str(), password.data(), password.size());
  if (rc == ARGON2_OK) {
    match = true;
    return Error();
  }
  // A wrong password is an answer, not a failure: match stays false.
  if (rc == ARGON2_VERIFY_MISMATCH) return Error();
  return Error(std::string("password hash: ") + argon2_error_message(rc));
}

Error generate(std::string& out) {
  std::array<uint8_t, 16> raw;
  if (Error err = crypto::randomBytes(raw)) return err;
  out = base64::encodeURL(raw);
  return Error();
}

bool Gate::enter() {
  std::unique_lock lock(mu_);
  // The predicate is tested again on a wake-up and at the timeout. On false no slot was taken, so
  // leave must not be called.
  if (!freed_.wait_for(lock, wait_, [this] { return free_ > 0; })) return false;
  --free_;
  // Counted after the decrement, so that this caller is included.
  peak_ = std::max(peak_, slots_ - free_);
  return true;
}

int Gate::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void Gate::leave() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

Error Gate::hash(std::string_view password, std::string& encoded, const Params& p) {
  if (!enter()) return Error(std::string(kBusy));
  // The qualified name reaches the free function; a plain hash would call this method again and
  // ask for a second slot.
  Error err = password::hash(password, encoded, p);
  leave();
  return err;
}

Error Gate::verify(std::string_view encoded, std::string_view password, bool& match) {
  // Set before enter, so that a busy return cannot leave an earlier true behind.
  match = false;
  if (!enter()) return Error(std::string(kBusy));
  Error err = password::verify(encoded, password, match);
  leave();
  return err;
}

}  // namespace qx::password
