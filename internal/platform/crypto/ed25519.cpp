#include "internal/platform/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/platform/crypto/random.h"

namespace qx::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const auto* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A failed OpenSSL call leaves entries on the thread's error queue; drop them
// so a stream of bad signatures cannot make the queue grow.
template <class T>
T clearingErrors(T result) {
  ERR_clear_error();
  return result;
}

}  // namespace

bool ed25519Verify(std::span<const uint8_t> publicKey, std::string_view message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  // Importing a raw key does not check the point; verification decodes it and
  // fails for bytes that encode no point of the curve.
  Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publicKey.data(),
                                          publicKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return clearingErrors(false);
  // No digest and no parameters: pure Ed25519 without context.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
      1)
    return clearingErrors(false);
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytesOf(message),
                                  message.size());
  return rc == 1 ? true : clearingErrors(false);
}

Error ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed, Ed25519Key& out) {
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  size_t len = out.publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.publicKey.data(), &len) != 1 ||
      len != out.publicKey.size())
    return clearingErrors(Error("ed25519 key unavailable"));
  std::copy(seed.begin(), seed.end(), out.seed.begin());
  return {};
}

Error ed25519Generate(Ed25519Key& out) {
  std::array<uint8_t, kEd25519SeedSize> seed;
  if (Error err = randomBytes(seed)) return err;
  return ed25519FromSeed(seed, out);
}

Error ed25519Sign(const Ed25519Key& key, std::string_view message,
                  std::array<uint8_t, kEd25519SignatureSize>& signature) {
  Pkey pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, key.seed.data(),
                                            key.seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = signature.size();
  if (!pkey || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, bytesOf(message), message.size()) != 1 ||
      len != signature.size())
    return clearingErrors(Error("ed25519 signing failed"));
  return {};
}

}  // namespace qx::crypto
