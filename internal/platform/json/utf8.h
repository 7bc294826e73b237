// UTF-8 well-formedness, as both the writer and the readers need it: a byte
// that does not begin a well-formed sequence stands alone and is replaced by
// U+FFFD, so a broken sequence costs one replacement per byte.
#pragma once

#include <cstddef>

namespace qx::json::utf8 {

// The length (2..4) of the well-formed multi-byte sequence that starts at p,
// or 0 when the byte at p (0x80 or above) does not start one before e.
// Overlong forms, surrogates and code points above U+10FFFF are not well
// formed.
inline std::size_t sequenceLength(const unsigned char* p, const unsigned char* e) {
  const unsigned char c = p[0];
  const std::size_t left = static_cast<std::size_t>(e - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[2])) return 0;
    const unsigned char b = p[1];
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return b >= lo && b <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    const unsigned char b = p[1];
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return b >= lo && b <= hi ? 4 : 0;
  }
  return 0;
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace qx::json::utf8
