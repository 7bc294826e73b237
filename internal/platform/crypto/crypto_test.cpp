/*
 * Tests the digest, MAC, signature, random and comparison functions against fixed answers and
 * against inputs they must refuse. Binary values stand in the tables as hex text: unhex turns them
 * into bytes for the calls, and hex, built on appendHex, turns results back for comparison. The
 * refusal tests first establish a good case, so that a later false can be put down to the one
 * thing that was changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/crypto/compare.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/hmac.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/crypto/sha256.h"

namespace qx::crypto {
namespace {

// Takes two digits at a time. An empty text gives an empty vector, a trailing single digit is
// dropped, and std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  appendHex(s, b);
  return s;
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte; a view made from the pointer alone would be empty.
  EXPECT_EQ(sha256Hex(std::string_view("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  EXPECT_EQ(hex(sha256("abc")), sha256Hex("abc"));
}

// RFC 4231, tests 1, 2 and 6: a short key, a key shorter than the data, and
// a key longer than the block (hashed first).
TEST(HmacSha256Test, KnownAnswers) {
  const struct {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    // Both forms are compared with the same answer, which ties the hex text to the raw bytes.
    EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.mac) << c.data;
    EXPECT_EQ(hex(hmacSha256(c.key, c.data)), c.mac) << c.data;
  }
}

// RFC 8032, section 7.1, tests 1 and 2: fixed seeds give fixed keys and
// signatures, which proves the variant is pure Ed25519.
TEST(Ed25519Test, KnownAnswers) {
  struct Case {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
       "701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
       "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto seed = unhex(c.seed);
    const auto msgBytes = unhex(c.message);
    // The message column is hex as well: "72" means the single byte 0x72, not two characters.
    const std::string msg(msgBytes.begin(), msgBytes.end());
    Ed25519Key key;
    // The span is built from a bare pointer and does not check the vector's size, so each seed in
    // the table must have 64 digits.
    ASSERT_TRUE(ed25519FromSeed(std::span<const uint8_t, 32>(seed.data(), 32), key).ok());
    EXPECT_EQ(hex(key.publicKey), c.publicKey);
    std::array<uint8_t, 64> sig;
    ASSERT_TRUE(ed25519Sign(key, msg, sig).ok());
    EXPECT_EQ(hex(sig), c.signature);
    // Uses the table's key and signature rather than the computed ones, so verification is tested
    // independently of signing.
    EXPECT_TRUE(ed25519Verify(unhex(c.publicKey), msg, unhex(c.signature)));
  }
}

TEST(Ed25519Test, VerifyRefuses) {
  Ed25519Key key;
  ASSERT_TRUE(ed25519Generate(key).ok());
  const std::string msg = "[\"quorix-challenge-v1\"]";
  std::array<uint8_t, 64> sig;
  ASSERT_TRUE(ed25519Sign(key, msg, sig).ok());
  // Must hold first, or the refusals below could all come from a bad key or signature.
  ASSERT_TRUE(ed25519Verify(key.publicKey, msg, sig));

  std::vector<uint8_t> pub(key.publicKey.begin(), key.publicKey.end());
  std::vector<uint8_t> s(sig.begin(), sig.end());
  auto flipped = s;
  // The length stays 64, so the refusal has to come from the signature check and not from the size
  // check.
  flipped[10] ^= 1;
  auto longSig = s;
  // The first 64 bytes are still a valid signature; accepting this would mean that trailing bytes
  // are ignored.
  longSig.push_back(0);
  auto longKey = pub;
  longKey.push_back(0);
  // y = 2 is not the y coordinate of any point of the curve.
  std::vector<uint8_t> notAPoint(32, 0);
  notAPoint[0] = 2;

  EXPECT_FALSE(ed25519Verify(pub, msg + " ", s));
  EXPECT_FALSE(ed25519Verify(pub, msg, flipped));
  EXPECT_FALSE(ed25519Verify(pub, msg, {s.data(), 63}));
  EXPECT_FALSE(ed25519Verify(pub, msg, longSig));
  EXPECT_FALSE(ed25519Verify({pub.data(), 31}, msg, s));
  EXPECT_FALSE(ed25519Verify(longKey, msg, s));
  // The key has the right length and passes the size check, so this refusal comes from the
  // verification step.
  EXPECT_FALSE(ed25519Verify(notAPoint, msg, s));
  EXPECT_FALSE(ed25519Verify({}, msg, {}));
  // The failures above left nothing behind that breaks a later good check.
  EXPECT_TRUE(ed25519Verify(pub, msg, s));
}

TEST(RandomTest, FillsTheWholeBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(randomBytes(a).ok());
  ASSERT_TRUE(randomBytes(b).ok());
  // Both buffers start as zeros, so a call that wrote nothing would leave them equal; two random
  // fills agree with probability 2^-512.
  EXPECT_NE(a, b);
  // The last bytes are written too (all zero has probability 2^-128).
  EXPECT_NE(std::vector<uint8_t>(a.end() - 16, a.end()), std::vector<uint8_t>(16, 0));
  // An empty span skips the fill loop and counts as success.
  EXPECT_TRUE(randomBytes({}).ok());
}

TEST(CompareTest, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"gateway-key", "gateway-key", true},
      {"gateway-key", "gateway-kez", false},
      {"gateway-key", "Gateway-key", false},
      {"gateway-key", "gateway-ke", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  // The last row differs only after a zero byte, so a comparison that stopped there, as C strings
  // do, would wrongly report equality.
  for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace qx::crypto
