/*
 * Checks the encoders and decoders against fixed texts and against each other. One table drives
 * both encoders and feeds each padded text back through decodeStd; two more list unusual texts
 * that must decode and malformed ones that must be refused. The last test holds decodeStdExact to
 * the exact size of its output buffer.
 */
#include "internal/platform/base64/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qx::base64 {
namespace {

TEST(Base64Test, EncodesBothAlphabets) {
  struct Case {
    std::string_view bytes;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStd(c.bytes), c.std);
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(encodeURL({p, c.bytes.size()}), c.url);
    std::string back;
    ASSERT_TRUE(decodeStd(c.std, back)) << c.std;
    EXPECT_EQ(back, c.bytes);
  }
  // 32 bytes (a token) always give 43 URL-safe characters.
  std::array<uint8_t, 32> token{};
  // 32 bytes are ten groups of three (40 characters) and two bytes over, which take three more
  // characters once the padding is dropped.
  token.fill(0xff);
  EXPECT_EQ(encodeURL(token).size(), 43u);
}

TEST(Base64Test, DecodeSkipsLineBreaksAndIgnoresUnusedBits) {
  struct Case {
    const char* text;
    std::string_view bytes;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"\nZ\rm\n9\r\nv\n", "foo"},
      {"Zg=\r\n=\n", "f"},
      {"\r\n", ""},
      // "Zh==" and "Zm9=" set bits that no byte uses; the data is the same.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      {"Z///", std::string_view("\x67\xff\xff", 3)},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(decodeStd(c.text, out)) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(Base64Test, DecodeRefusesEverythingElse) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL of "Zg==\0" inside the view; as a plain C string it would end
  // there and be the valid "Zg==".
  for (const std::string_view s :
       {"Zg"sv,    "Zg="sv,    "Zm8"sv,      "Z"sv,     "Zm9vY"sv,  "="sv,     "=="sv,
        "Z==="sv,  "===="sv,   "Zg==Zg=="sv, "Zg==a"sv, "Zm9=a"sv,  "Zg=a="sv, "Zm9v="sv,
        "Zm 9v"sv, "Zm9v\t"sv, "Zm-v"sv,     "Zm_v"sv,  "Zg==\0"sv, "Zm9=="sv}) {
    std::string out;
    EXPECT_FALSE(decodeStd(s, out)) << '"' << s << '"';
  }
}

TEST(Base64Test, DecodeExactWantsTheLength) {
  std::vector<uint8_t> key(32, 0x5a);
  const std::string text = encodeStd(key);
  std::array<uint8_t, 32> out{};
  ASSERT_TRUE(decodeStdExact(text, out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), key);

  std::array<uint8_t, 32> shortOut{};
  // 31, 32 and 33 bytes all encode to 44 characters, so only the padding tells these lengths
  // apart.
  EXPECT_FALSE(decodeStdExact(encodeStd(std::vector<uint8_t>(31, 1)), shortOut));
  EXPECT_FALSE(decodeStdExact(encodeStd(std::vector<uint8_t>(33, 1)), shortOut));
  EXPECT_FALSE(decodeStdExact(text.substr(0, text.size() - 1), shortOut));  // no padding
  std::array<uint8_t, 0> none{};
  // Empty text is valid and gives zero bytes, which is just what an empty buffer asks for.
  EXPECT_TRUE(decodeStdExact("", none));
}

}  // namespace
}  // namespace qx::base64
