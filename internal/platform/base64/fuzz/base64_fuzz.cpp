// Decodes arbitrary text as standard base64 and encodes arbitrary bytes.
// Whatever decodes must re-encode to the canonical text (the same characters
// without line breaks, up to the unused low bits of the last data character)
// and decode again to the same bytes, and the exact-length decoder must agree.
// Every encoding, standard or URL-safe, must decode back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base64/base64.h"

namespace {

namespace b64 = qx::base64;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", "base64_fuzz", what);
  std::abort();
}

// The six bits a standard base64 character stands for.
unsigned value(char c) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = kAlphabet.find(c);
  check(at != std::string_view::npos, "the canonical text holds a character outside the alphabet");
  return static_cast<unsigned>(at);
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The exact decoder must take text for exactly n bytes and no other length,
// never writing past its buffer (the buffers are sized to the length asked).
void exactAgrees(std::string_view text, std::size_t n, std::string_view want) {
  std::vector<uint8_t> out(n);
  check(b64::decodeStdExact(text, out), "the exact decoder refused its own length");
  check(std::string_view(reinterpret_cast<const char*>(out.data()), n) == want,
        "the exact decoder gave other bytes");
  std::vector<uint8_t> longer(n + 1);
  check(!b64::decodeStdExact(text, longer), "the exact decoder took a longer buffer");
  if (n > 0) {
    std::vector<uint8_t> shorter(n - 1);
    check(!b64::decodeStdExact(text, shorter), "the exact decoder took a shorter buffer");
  }
}

void decodeArbitrary(std::string_view text) {
  std::string bytes;
  if (!b64::decodeStd(text, bytes)) {
    for (std::size_t n : {std::size_t{0}, text.size() / 4 * 3, text.size()}) {
      std::vector<uint8_t> out(n);
      check(!b64::decodeStdExact(text, out), "the exact decoder took text the decoder refuses");
    }
    return;
  }
  check(bytes.size() <= text.size() / 4 * 3, "more bytes than the text can carry");
  std::string bare;  // the text without its line breaks
  for (char c : text)
    if (c != '\r' && c != '\n') bare.push_back(c);
  const std::string canon = b64::encodeStd(bytes);
  check(canon.size() == bare.size(), "the canonical text differs in length");
  // Only the last data character before padding may differ, in the bits
  // that carry no data: the low four before "==", the low two before "=".
  const std::size_t pads = canon.size() - std::min(canon.size(), canon.find_last_not_of('=') + 1);
  for (std::size_t i = 0; i < canon.size(); ++i) {
    if (pads > 0 && i + pads + 1 == canon.size()) {
      const unsigned unused = pads == 2 ? 0xf : 0x3;
      check(value(canon[i]) == (value(bare[i]) & ~unused),
            "the last character differs in bits that carry data");
    } else {
      check(canon[i] == bare[i], "the canonical text differs");
    }
  }
  std::string again;
  check(b64::decodeStd(canon, again) && again == bytes,
        "the canonical text does not decode to the same bytes");
  check(b64::encodeStd(bytesOf(again)) == canon, "re-encoding is not stable");
  exactAgrees(text, bytes.size(), bytes);
}

void encodeArbitrary(std::string_view bytes) {
  const std::string std1 = b64::encodeStd(bytes);
  check(std1 == b64::encodeStd(bytesOf(bytes)), "the two encoders of the standard alphabet differ");
  check(std1.size() == (bytes.size() + 2) / 3 * 4, "the encoding has the wrong length");
  std::string back;
  check(b64::decodeStd(std1, back) && back == bytes, "an encoding does not decode back");
  exactAgrees(std1, bytes.size(), bytes);

  // The URL-safe form is the standard one with two letters swapped and the
  // padding dropped.
  std::string url = b64::encodeURL(bytesOf(bytes));
  check(url.find_first_of("+/=") == std::string::npos,
        "the URL-safe encoding holds a standard-only character or padding");
  for (char& c : url) c = c == '-' ? '+' : c == '_' ? '/' : c;
  url.append((4 - url.size() % 4) % 4, '=');
  check(url == std1, "the URL-safe encoding is not the standard one with two letters swapped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeArbitrary(input);
  encodeArbitrary(input);
  return 0;
}
