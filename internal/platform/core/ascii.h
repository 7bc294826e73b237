// ASCII letter case. Protocol names (HTTP header names and tokens, the
// "Bearer" scheme) compare without regard to case, but only for the 26 ASCII
// letters: a byte from 0x80 up is never folded, so no locale and no UTF-8
// decoding can make two different names equal.
#pragma once

#include <cstddef>
#include <string_view>

namespace qx {

// c with A-Z mapped to a-z; every other byte unchanged.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are the same text once ASCII letters are folded.
constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace qx
