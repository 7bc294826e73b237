#include "internal/platform/crypto/hmac.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace qx::crypto {

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest d{};
  size_t len = 0;
  // Over memory this fails only with a broken library; a wrong MAC would
  // be worse than stopping.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(),
                d.size(), &len) == nullptr ||
      len != d.size())
    std::abort();
  return d;
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  std::string out;
  appendHex(out, hmacSha256(key, data));
  return out;
}

}  // namespace qx::crypto
