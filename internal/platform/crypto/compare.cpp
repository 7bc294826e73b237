#include "internal/platform/crypto/compare.h"

#include <openssl/crypto.h>

namespace qx::crypto {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp ORs the differences of all pairs and tests once at the end.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qx::crypto
