/*
 * Quotes a byte string in one pass, appending to the caller's string and judging each byte alone,
 * without decoding UTF-8.
 */
#include "internal/platform/core/quote.h"

namespace qx {

void appendQuoted(std::string& out, std::string_view s, HighBytes high) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // char may be signed: the unsigned copy makes bytes from 0x80 up compare as large values and
    // keeps c >> 4 a valid index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && high == HighBytes::Escape)) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace qx
