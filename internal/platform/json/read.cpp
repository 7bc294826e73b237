/*
 * Reads JSON text into strings, numbers, booleans and times by moving one cursor, p_, towards
 * end_. The token readers expect p_ at the start of their token and return false on failure, with
 * the first error kept in error_. Strings are handed out as views of the input where possible and
 * rebuilt in scratch_ once an escape or a bad byte turns up. Numbers are checked against the
 * grammar by readNumber before they are converted. skipValue walks a whole value without storing
 * it, and matchKey maps a key to its field.
 */
#include <charconv>
#include <cstring>

#include "internal/platform/core/ascii.h"
#include "internal/platform/json/decimal.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx::json::detail {
namespace {

// Advances p over string bytes that read as themselves: ASCII from 0x20 up,
// other than '"' and '\\'. Stops at a quote, a backslash, a control byte or
// the first byte of a multi-byte sequence.
inline const char* skipPlain(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: catches bytes below 0x20 and every byte from 0x80 up.
    __m128i m = _mm_cmplt_epi8(x, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    const int mask = _mm_movemask_epi8(m);
    // Bit i of the mask stands for byte i, so the lowest set bit is the first stop. If a block
    // starts with abc and then a quote, that is bit 3, and p + 3 is returned.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < e) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four hexadecimal digits at p (at least four bytes available), or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    // Each digit moves the earlier ones up by four bits: "20AC" runs through 2, 32, 522 and 8364,
    // which is 0x20AC.
    v = v * 16 + d;
  }
  return v;
}

// Writes cp in the shortest UTF-8 form that holds it. The value is not checked here: finishString
// has already replaced lone surrogates, and a joined pair cannot exceed 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
  char b[4];
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 2);
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 3);
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(b, 4);
  }
}

inline const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// A number token of at most 15 digits and no exponent (most values a device
// sends) read exactly as from_chars reads it, without its general search
// (see decimal.h). False, leaving v alone, for any other token.
bool shortDecimal(std::string_view text, double& v) {
  if (!kExactDivision) return false;
  const char* p = text.data();
  const char* const e = p + text.size();
  const bool neg = p < e && *p == '-';
  if (neg) ++p;
  // The digits gather in n as if there were no point: "-12.50" gives n = 1250 and fraction = 2, so
  // d is 12.5 and v is -12.5.
  uint64_t n = 0;
  int digits = 0, fraction = -1;  // digits after the point, once there is one
  for (; p < e; ++p) {
    if (*p == '.') {
      fraction = 0;
      continue;
    }
    if (!isDigit(*p) || ++digits > kShortDecimalDigits) return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (fraction >= 0) ++fraction;
  }
  // With at most 15 digits n stays below 2^53 and converts exactly, so the division is the only
  // step that rounds.
  const double d = static_cast<double>(n) / kExactPow10[fraction < 0 ? 0 : fraction];
  // The sign goes on the double, not on n, so that "-0" reads as -0.0.
  v = neg ? -d : d;
  return true;
}

}  // namespace

bool Reader::fail(std::string text) {
  // The first failure wins: one raised later, while callers unwind, does not replace its text.
  if (error_.empty()) error_ = std::move(text);
  return false;
}

// Callers move p_ to the offending byte first, because the offset is taken from it; p_ at end_ is
// reported as input that stops too early.
bool Reader::syntaxError() {
  if (p_ >= end_) return fail("json: unexpected end of input");
  return fail("json: syntax error at offset " + std::to_string(p_ - begin_));
}

std::string Reader::describe(std::string_view text) const {
  // Input can be anything: quote it with the writer's escaping, and keep
  // error texts short.
  constexpr std::size_t kMax = 64;
  std::string out;
  appendString(out, text.substr(0, kMax));
  if (text.size() > kMax) out.insert(out.size() - 1, "...");
  return out;
}

// Names the kind of value found by its first byte. Words are read in full before that, so "nul" or
// "trux" is a syntax error and not a wrong kind.
bool Reader::wrongKind(const char* type) {
  const char c = peek();
  const char* kind;
  switch (c) {
    case '{':
      kind = "object";
      break;
    case '[':
      kind = "array";
      break;
    case '"':
      kind = "string";
      break;
    case 't':
      if (!literal("true")) return false;
      kind = "boolean";
      break;
    case 'f':
      if (!literal("false")) return false;
      kind = "boolean";
      break;
    case 'n':
      if (!literal("null")) return false;
      kind = "null";
      break;
    default:
      if (c != '-' && !isDigit(c)) return syntaxError();
      kind = "number";
  }
  std::string text = "json: cannot read ";
  text += kind;
  text += " into ";
  text += type;
  if (!field.empty()) text += " field " + describe(field);
  return fail(std::move(text));
}

bool Reader::unknownField(std::string_view key) {
  return fail("json: unknown field " + describe(key));
}

bool Reader::repeatedField(std::string_view key) {
  return fail("json: repeated field " + describe(key));
}

// In Exact mode a null is refused like a value of another kind. In the other modes it is consumed,
// and the caller's value stays as it was, since it is not passed in.
bool Reader::readNullFor(const char* type) {
  return mode_ == Mode::Exact ? wrongKind(type) : readNull();
}

bool Reader::trailingData() {
  return fail("json: unexpected data after the value at offset " + std::to_string(p_ - begin_));
}

bool Reader::tooLarge() { return fail("json: input decodes to more data than allowed"); }

bool Reader::tooMany(std::size_t max) {
  return fail("json: more than " + std::to_string(max) + " entries in list" +
              (field.empty() ? std::string() : " field " + describe(field)));
}

bool Reader::readTime(std::string_view text, Time& v) {
  Time t;
  if (!parseRFC3339(text, t)) {
    return fail("json: cannot read " + describe(text) + " as an RFC 3339 time" +
                (field.empty() ? std::string() : " into field " + describe(field)));
  }
  v = t;
  return true;
}

bool Reader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
      std::memcmp(p_, word.data(), word.size()) == 0) {
    p_ += word.size();
    return true;
  }
  // Point at the first byte that differs.
  for (std::size_t i = 0; p_ < end_ && i < word.size() && *p_ == word[i]; ++i) ++p_;
  return syntaxError();
}

bool Reader::readNull() { return literal("null"); }

bool Reader::readBool(bool& v) {
  const char c = peek();
  if (c == 't') {
    if (!literal("true")) return false;
    v = true;
    return true;
  }
  if (c == 'f') {
    if (!literal("false")) return false;
    v = false;
    return true;
  }
  return syntaxError();
}

// Expects p_ on the opening bracket. An empty container is closed here and its level given back,
// so the caller has nothing left to close; otherwise depth_ is still raised on return.
bool Reader::open(char close, bool& empty) {
  if (depth_ >= kMaxDepth) return fail("json: nesting deeper than " + std::to_string(kMaxDepth));
  ++depth_;
  ++p_;
  empty = peek() == close;
  if (empty) {
    ++p_;
    --depth_;
  }
  return true;
}

// Expects p_ on the opening quote. The view in v points either into the input or into scratch_,
// which the next text that needs it overwrites, so v must be used or copied before reading on.
bool Reader::readText(std::string_view& v) {
  // Fast path: no escapes and well-formed UTF-8, so the text is the input.
  const char* q = p_ + 1;
  for (;;) {
    q = skipPlain(q, end_);
    if (q == end_) {
      p_ = end_;
      return syntaxError();
    }
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      v = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
      p_ = q + 1;
      return true;
    }
    if (c < 0x80) break;
    const std::size_t n = utf8::sequenceLength(u8(q), u8(end_));
    if (n == 0) break;
    q += n;
  }
  // q stands on the first byte that needs work, and what lies before it is kept as it is. For
  // "ab\n" scratch_ starts as ab and finishString goes on at the backslash.
  scratch_.assign(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
  if (!finishString<true>(&scratch_, q)) return false;
  v = scratch_;
  return true;
}

// Reads the rest of a string from q to its closing quote. With kEmit the decoded text is appended
// to out; without it out is not touched and may be null. p_ is not moved until the string ends or
// fails.
template <bool kEmit>
bool Reader::finishString(std::string* out, const char* q) {
  for (;;) {
    // Replacement characters triple invalid bytes: a text never grows past
    // what the read may still create.
    if constexpr (kEmit) {
      if (out->size() > budget_) return tooLarge();
    }
    const char* run = q;
    q = skipPlain(q, end_);
    if constexpr (kEmit) out->append(run, static_cast<std::size_t>(q - run));
    if (q == end_) {
      p_ = end_;
      return syntaxError();
    }
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (end_ - q < 2) {
        p_ = end_;
        return syntaxError();
      }
      char simple = 0;
      switch (q[1]) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          p_ = q + 1;
          return syntaxError();
      }
      if (simple != 0) {
        if constexpr (kEmit) *out += simple;
        q += 2;
        continue;
      }
      const int hi = end_ - q >= 6 ? hex4(q + 2) : -1;
      if (hi < 0) {
        p_ = q;
        return syntaxError();
      }
      q += 6;
      // Exact mode demands a high half with a low half right after it. lo is -1 when there is
      // none, which fails the range test. q has already passed the first half, hence q - 6 for the
      // error.
      if (mode_ == Mode::Exact && hi >= 0xD800 && hi <= 0xDFFF) {
        const int lo = end_ - q >= 6 && q[0] == '\\' && q[1] == 'u' ? hex4(q + 2) : -1;
        if (hi > 0xDBFF || lo < 0xDC00 || lo > 0xDFFF) {
          p_ = q - 6;
          return fail("json: unpaired surrogate in string at offset " +
                      std::to_string(p_ - begin_));
        }
        if constexpr (!kEmit) {
          q += 6;  // the low half, checked
          continue;
        }
      }
      if constexpr (kEmit) {
        uint32_t cp = static_cast<uint32_t>(hi);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only with a low one right after it;
          // otherwise it stands alone and becomes U+FFFD.
          const int lo = end_ - q >= 6 && q[0] == '\\' && q[1] == 'u' ? hex4(q + 2) : -1;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            q += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        appendUtf8(*out, cp);
      }
      continue;
    }
    if (c < 0x20) {
      p_ = q;
      return syntaxError();
    }
    // From 0x80 up: well-formed sequences read as themselves, every other
    // byte as U+FFFD (in Exact mode, as an error).
    if (mode_ == Mode::Exact) {
      const std::size_t n = utf8::sequenceLength(u8(q), u8(end_));
      if (n == 0) {
        p_ = q;
        return fail("json: invalid UTF-8 in string at offset " + std::to_string(q - begin_));
      }
      if constexpr (kEmit) out->append(q, n);
      q += n;
      continue;
    }
    if constexpr (kEmit) {
      const std::size_t n = utf8::sequenceLength(u8(q), u8(end_));
      if (n == 0) {
        out->append(utf8::kReplacement, 3);
        ++q;
      } else {
        out->append(q, n);
        q += n;
      }
    } else {
      // Single steps are enough when nothing is stored: the later bytes of a sequence are 0x80 or
      // above and cannot be mistaken for a quote or a backslash.
      ++q;
    }
  }
}

bool Reader::readString(std::string& out) {
  std::string_view v;
  if (!readText(v)) return false;
  // Only a text that outgrows both kInlineText and the room out already has is charged, with one
  // byte more for the terminator. A reused string costs nothing while the new text fits.
  if (v.size() > kInlineText && v.size() > out.capacity() && !charge(v.size() + 1)) return false;
  out.assign(v);
  return true;
}

// On success p_ is just past the colon. The key may live in scratch_, so it has to be matched or
// copied before the next text is read.
bool Reader::readKey(std::string_view& key) {
  if (peek() != '"') return syntaxError();
  if (!readText(key)) return false;
  if (peek() != ':') return syntaxError();
  ++p_;
  return true;
}

bool Reader::skipString() { return finishString<false>(nullptr, p_ + 1); }

// Checks the grammar and cuts out the token without converting it. integer stays true only when
// there is neither a point nor an exponent, which is what readInt and readUint go by.
bool Reader::readNumber(NumberToken& t) {
  const char* s = p_;
  const char* q = p_;
  t.integer = true;
  if (q < end_ && *q == '-') ++q;
  if (q < end_ && *q == '0') {
    // A leading zero ends the integer part. For "01" the token is "0", and the 1 left over has to
    // fail as whatever the caller expects next.
    ++q;
  } else if (q < end_ && isDigit(*q)) {
    while (q < end_ && isDigit(*q)) ++q;
  } else {
    p_ = q;
    return syntaxError();
  }
  if (q < end_ && *q == '.') {
    t.integer = false;
    ++q;
    if (q == end_ || !isDigit(*q)) {
      p_ = q;
      return syntaxError();
    }
    while (q < end_ && isDigit(*q)) ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    t.integer = false;
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !isDigit(*q)) {
      p_ = q;
      return syntaxError();
    }
    while (q < end_ && isDigit(*q)) ++q;
  }
  t.text = std::string_view(s, static_cast<std::size_t>(q - s));
  p_ = q;
  return true;
}

bool Reader::readDouble(double& v) {
  NumberToken t;
  if (!readNumber(t)) return false;
  if (shortDecimal(t.text, v)) return true;
  const char* s = t.text.data();
  const char* e = s + t.text.size();
  double d;
  const auto r = std::from_chars(s, e, d);
  if (r.ec == std::errc()) {
    v = d;
    return true;
  }
  // Out of range: too small gives zero (JSON has no underflow error), too
  // large cannot be held. The decimal exponent of the leading significant
  // digit tells which.
  const bool neg = *s == '-';
  const char* q = neg ? s + 1 : s;
  int64_t lead = 0;  // decimal exponent of the first non-zero digit
  bool seen = false;
  int64_t intDigits = 0;
  for (; q < e && isDigit(*q); ++q, ++intDigits) {
    if (!seen && *q != '0') {
      seen = true;
      lead = -intDigits;  // corrected by the integer digit count below
    }
  }
  // For 1234 the first digit is at index 0 of 4, so lead becomes 0 + 4 - 1 = 3, as in 1.234e3.
  if (seen) lead += intDigits - 1;
  if (q < e && *q == '.') {
    int64_t pos = 0;
    for (++q; q < e && isDigit(*q); ++q) {
      ++pos;
      if (!seen && *q != '0') {
        seen = true;
        lead = -pos;
      }
    }
  }
  int64_t exp = 0;
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    const bool negExp = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    for (; q < e; ++q) {
      // The exponent stops growing once it reaches 1000000000, so a long run of digits cannot
      // overflow it; the remaining digits are still passed over.
      if (exp < 1000000000) exp = exp * 10 + (*q - '0');
    }
    if (negExp) exp = -exp;
  }
  // Doubles end near 10^-324 on one side and 10^308 on the other, so the sign of the sum is
  // enough: "1e-400" gives 0 - 400 and reads as zero.
  if (seen && lead + exp < 0) {
    v = neg ? -0.0 : 0.0;
    return true;
  }
  return fail("json: number " + describe(t.text) + " is out of range for float64" +
              (field.empty() ? std::string() : " field " + describe(field)));
}

// Takes only tokens without point or exponent, so 1.0 and 1e3 are refused although they are whole.
// A number past int64_t and one outside min and max end in the same error, with v left alone.
bool Reader::readInt(int64_t& v, int64_t min, int64_t max, const char* type) {
  NumberToken t;
  if (!readNumber(t)) return false;
  int64_t x = 0;
  if (t.integer) {
    const auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), x);
    if (r.ec == std::errc() && x >= min && x <= max) {
      v = x;
      return true;
    }
  }
  return fail("json: cannot read number " + describe(t.text) + " into " + type +
              (field.empty() ? std::string() : " field " + describe(field)));
}

bool Reader::readUint(uint64_t& v, uint64_t max, const char* type) {
  NumberToken t;
  if (!readNumber(t)) return false;
  uint64_t x = 0;
  // from_chars refuses a sign, so "-0" fails here as it should.
  if (t.integer) {
    const auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), x);
    if (r.ec == std::errc() && x <= max) {
      v = x;
      return true;
    }
  }
  return fail("json: cannot read number " + describe(t.text) + " into " + type +
              (field.empty() ? std::string() : " field " + describe(field)));
}

bool Reader::skipValue() {
  // Iterative, so nesting costs one byte of skipStack_ per level rather
  // than a stack frame.
  skipStack_.clear();
  for (;;) {
    // A value starts here.
    const char c = peek();
    // Stays true for a value that is complete after the switch. A container with content sets it
    // to false, and the next turn reads its first element.
    bool done = true;
    switch (c) {
      case '{':
      case '[': {
        if (depth_ + static_cast<int>(skipStack_.size()) >= kMaxDepth) {
          return fail("json: nesting deeper than " + std::to_string(kMaxDepth));
        }
        const char close = c == '{' ? '}' : ']';
        ++p_;
        if (peek() == close) {
          ++p_;
          break;
        }
        skipStack_ += close;
        // The key and its colon are taken here, and again after each comma, so that the top of the
        // loop is always at a value.
        if (close == '}') {
          if (peek() != '"') return syntaxError();
          if (!skipString()) return false;
          if (peek() != ':') return syntaxError();
          ++p_;
        }
        done = false;
        break;
      }
      case '"':
        if (!skipString()) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default: {
        NumberToken t;
        if (!readNumber(t)) return false;
      }
    }
    if (!done) continue;
    // A value has ended: close what it ends, up to the next value.
    for (;;) {
      if (skipStack_.empty()) return true;
      const char d = peek();
      if (d == skipStack_.back()) {
        ++p_;
        // The closed container is itself a value that has ended, so its parent is checked next:
        // the end of [[1]] takes two turns.
        skipStack_.pop_back();
        continue;
      }
      if (d != ',') return syntaxError();
      ++p_;
      if (skipStack_.back() == '}') {
        if (peek() != '"') return syntaxError();
        if (!skipString()) return false;
        if (peek() != ':') return syntaxError();
        ++p_;
      }
      break;
    }
  }
}

// Steps through the field one byte per character, which takes field names to be ASCII, while a
// character of the key may be longer: KELVIN SIGN followed by "ind" is six bytes and matches
// "kind".
bool equalFold(std::string_view key, std::string_view field) {
  const char* p = key.data();
  const char* const e = p + key.size();
  std::size_t j = 0;
  while (p < e) {
    if (j >= field.size()) return false;
    const char want = asciiLower(field[j]);
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (asciiLower(static_cast<char>(c)) != want) return false;
      ++p;
    } else if (c == 0xE2 && e - p >= 3 && u8(p)[1] == 0x84 && u8(p)[2] == 0xAA) {
      // U+212A KELVIN SIGN folds to k.
      if (want != 'k') return false;
      p += 3;
    } else if (c == 0xC5 && e - p >= 2 && u8(p)[1] == 0xBF) {
      // U+017F LATIN SMALL LETTER LONG S folds to s.
      if (want != 's') return false;
      p += 2;
    } else {
      // No other character folds to ASCII.
      return false;
    }
    ++j;
  }
  return j == field.size();
}

std::size_t matchKey(std::string_view key, const std::string_view* keys, std::size_t n,
                     std::size_t hint) {
  // The exact pass starts at hint and wraps round: with n = 5 and hint = 4 it tries 4, 0, 1, 2, 3.
  // One subtraction is enough only while hint is at most n.
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = hint + k;
    if (i >= n) i -= n;
    if (keys[i] == key) return i;
  }
  // Folding is tried only after the whole exact pass has failed, so "Name" finds its own field
  // even if "name" comes first in the table.
  for (std::size_t i = 0; i < n; ++i) {
    if (equalFold(key, keys[i])) return i;
  }
  return n;
}

}  // namespace qx::json::detail

namespace qx::json {

// The allowance grows with the input on top of a fixed base, so a short input can still decode to
// records larger than itself.
std::size_t defaultBudget(std::size_t inputSize) {
  return detail::kBudgetBase + detail::kBudgetPerByte * inputSize;
}

}  // namespace qx::json
