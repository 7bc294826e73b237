#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "internal/platform/json/decimal.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/utf8.h"
#include "internal/platform/json/writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx::json {
namespace {

// Bytes below 0x80 that the writer copies as they are.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Advances p over bytes that need no attention: plain ASCII. Stops at the
// first byte that must be escaped or that begins a multi-byte sequence.
inline const char* skipPlain(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: catches bytes below 0x20 and every byte from 0x80 up.
    __m128i m = _mm_cmplt_epi8(x, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < e && plainByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* const e = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p < e) {
    p = skipPlain(p, e);
    if (p == e) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, static_cast<std::size_t>(p - run));
      appendEscape(out, c);
      run = ++p;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t n = utf8::sequenceLength(u, reinterpret_cast<const unsigned char*>(e));
    if (n == 0) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append("\\ufffd", 6);
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in script text: escape them like HTML
    // characters so output stays safe to embed.
    if (n == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      run = p;
      continue;
    }
    p += n;
  }
  out.append(run, static_cast<std::size_t>(p - run));
  out += '"';
}

namespace {

// Most values a device sends were short decimals (3250.5, 71.25): those are
// written here without the general search for the shortest digits, which
// costs several times more. A decimal n / 10^f with n < 10^15 that reads
// back to a exactly (see decimal.h) is a's shortest text: no two decimals of
// at most 15 significant digits read back to the same double, so the
// general search could only find this one. Writes a > 0 in plain notation
// and returns the end, or nullptr when a is not such a decimal or lies
// outside [1e-6, 1e15).
char* formatShortDecimal(char* o, double a) {
  using detail::kExactPow10;
  if (!detail::kExactDivision || !(a >= 1e-6 && a < 1e15)) return nullptr;
  for (int f = 0; f < static_cast<int>(std::size(kExactPow10)); ++f) {
    const double scaled = a * kExactPow10[f];
    if (scaled >= 1e15) return nullptr;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): positive, and the read-back rejects a miss
    const auto n = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(n) / kExactPow10[f] != a) continue;
    // The first f that reads back leaves no zero at the end of the
    // fraction; should one be there, the general path decides.
    if (f > 0 && n % 10 == 0) return nullptr;
    char digits[24];
    const int len = static_cast<int>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
    if (len > f) {
      std::memcpy(o, digits, static_cast<std::size_t>(len - f));
      o += len - f;
    } else {
      *o++ = '0';
    }
    if (f > 0) {
      *o++ = '.';
      for (int i = len; i < f; ++i) *o++ = '0';
      const int from = len > f ? len - f : 0;
      std::memcpy(o, digits + from, static_cast<std::size_t>(len - from));
      o += len - from;
    }
    return o;
  }
  return nullptr;
}

}  // namespace

char* formatDouble(char* o, double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == 0) {
    if (std::signbit(v)) *o++ = '-';
    *o++ = '0';
    return o;
  }
  char* q = o;
  if (v < 0) *q++ = '-';
  if (char* end = formatShortDecimal(q, std::fabs(v))) return end;
  return detail::formatShortest(o, v);
}

namespace detail {

char* formatShortest(char* o, double v) {
  // Shortest round-trip digits and their decimal exponent, then laid out by
  // our own rule rather than by whichever form to_chars finds shorter.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const bool neg = *p == '-';
  if (neg) ++p;
  char digits[24];
  int nd = 0;
  digits[nd++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[nd++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;  // sign; to_chars always writes one
  int exp = 0;
  std::from_chars(p, r.ptr, exp);
  if (negExp) exp = -exp;

  if (neg) *o++ = '-';
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    if (exp >= 0) {
      const int intDigits = exp + 1;
      for (int i = 0; i < intDigits; ++i) *o++ = i < nd ? digits[i] : '0';
      if (nd > intDigits) {
        *o++ = '.';
        for (int i = intDigits; i < nd; ++i) *o++ = digits[i];
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (int i = 0; i < nd; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      for (int i = 1; i < nd; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, exp < 0 ? -exp : exp).ptr;
  }
  return o;
}

}  // namespace detail

bool appendDouble(std::string& out, double v) {
  char text[kMaxDoubleText];
  const char* end = formatDouble(text, v);
  if (end == nullptr) return false;
  out.append(text, static_cast<std::size_t>(end - text));
  return true;
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

bool appendTime(std::string& out, const Time& t) {
  char text[kMaxRFC3339 + 2];
  text[0] = '"';
  char* end = formatRFC3339(text + 1, t);
  if (end == nullptr) return false;
  *end++ = '"';
  out.append(text, static_cast<std::size_t>(end - text));
  return true;
}

namespace detail {

void appendPrefixedString(std::string& out, std::string_view prefix, std::string_view s) {
  constexpr std::size_t kShort = 128;
  if (prefix.size() + s.size() + 2 <= kShort &&
      skipPlain(s.data(), s.data() + s.size()) == s.data() + s.size()) {
    char text[kShort];
    std::memcpy(text, prefix.data(), prefix.size());
    char* p = text + prefix.size();
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    out.append(text, static_cast<std::size_t>(p - text));
    return;
  }
  out.append(prefix.data(), prefix.size());
  appendString(out, s);
}

}  // namespace detail

}  // namespace qx::json
