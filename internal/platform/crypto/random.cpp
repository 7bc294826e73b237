/*
 * Fills a buffer from OpenSSL's random generator, piece by piece, stopping at the first failure.
 */
#include "internal/platform/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace qx::crypto {

Error randomBytes(std::span<uint8_t> out) {
  for (size_t done = 0; done < out.size();) {
    // RAND_bytes takes its count as an int, so larger buffers need several rounds.
    const size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return Error("random source unavailable");
    }
    done += n;
  }
  return {};
}

}  // namespace qx::crypto
