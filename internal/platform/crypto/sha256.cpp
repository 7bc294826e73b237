#include "internal/platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace qx::crypto {
namespace {

// Fetched once: an explicit fetch spares every digest the provider lookup.
const EVP_MD* sha256Method() {
  static const EVP_MD* const kMethod = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return kMethod;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned len = 0;
  // SHA-256 over memory cannot fail short of a broken library; carrying on
  // with a wrong digest would be worse than stopping.
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, sha256Method(), nullptr) != 1 ||
      len != d.size())
    std::abort();
  return d;
}

std::string sha256Hex(std::string_view data) {
  std::string out;
  out.reserve(64);
  appendHex(out, sha256(data));
  return out;
}

void appendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

}  // namespace qx::crypto
