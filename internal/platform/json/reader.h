// The non-template half of the readers: a cursor over the input text that
// tokenizes strings, numbers and literals, skips whole values, and matches
// object keys to field keys. The typed readers in json_impl.h drive it.
//
// Every reading function returns false on failure after recording the first
// error; the caller stops at once. Nothing here allocates per token except
// strings that contain escapes or invalid UTF-8 (unescaped into a reused
// buffer) and the text copied into the caller's std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/core/time.h"

namespace qx::json {
enum class Mode;
}

namespace qx::json::detail {

// Deepest nesting of objects and arrays accepted, so that hostile input can
// neither exhaust the stack nor build unbounded bookkeeping.
inline constexpr int kMaxDepth = 10000;

// The default budget of one decode (see Reader::charge): a fixed allowance
// plus a multiple of the input's size. Real records stay far below it (a full
// telemetry sample decodes to about its own size).
inline constexpr std::size_t kBudgetBase = std::size_t{64} << 20;
inline constexpr std::size_t kBudgetPerByte = 2;

// Bytes a std::string holds without a heap block of its own.
inline constexpr std::size_t kInlineText = 15;

// One number token, already checked against the JSON grammar.
struct NumberToken {
  std::string_view text;
  bool integer = true;  // no fraction and no exponent
};

class Reader {
 public:
  // budget: the bytes of decoded data this read may create (see charge).
  Reader(std::string_view text, Mode mode, std::size_t budget)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        mode_(mode),
        budget_(budget) {}

  Mode mode() const { return mode_; }
  bool atEnd() const { return p_ == end_; }
  const char* position() const { return p_; }

  // Skips white space and returns the next byte without consuming it, or 0 at
  // the end of the input.
  char peek() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  // Consumes the byte at the cursor (the one peek() returned).
  void advance() { ++p_; }

  // After the last member or element: consumes ',' (returns true with
  // more=true) or the closing byte (more=false); anything else is an error.
  bool next(char close, bool& more) {
    const char c = peek();
    if (c == ',') {
      ++p_;
      more = true;
      return true;
    }
    if (c == close) {
      ++p_;
      more = false;
      return true;
    }
    return syntaxError();
  }
  // After '{' or '[' has been peeked: consumes it, counts the depth and
  // reports (empty=true) a container closed at once.
  bool open(char close, bool& empty);
  void close() { --depth_; }

  // The next value is "null": consumes it.
  bool readNull();
  // The next value is "null" where a value of type is expected: consumes it,
  // or in Exact mode refuses it.
  bool readNullFor(const char* type);
  bool readBool(bool& v);
  // The next value is a string: its unescaped text, either a view of the
  // input or of a buffer reused by the next call.
  bool readText(std::string_view& v);
  // The next value is a string: its unescaped text into out (replacing it).
  bool readString(std::string& out);
  // An object key and the ':' after it, as readText gives it.
  bool readKey(std::string_view& key);
  // The next bytes are exactly text: consumes them and returns true.
  // Otherwise consumes nothing but white space and returns false.
  bool skipExact(std::string_view text) {
    peek();
    if (static_cast<std::size_t>(end_ - p_) < text.size() ||
        std::memcmp(p_, text.data(), text.size()) != 0)
      return false;
    p_ += text.size();
    return true;
  }
  bool readNumber(NumberToken& t);
  bool readDouble(double& v);
  // Reads an integer token into a value of the given width and sign.
  bool readInt(int64_t& v, int64_t min, int64_t max, const char* type);
  bool readUint(uint64_t& v, uint64_t max, const char* type);
  // Checks and skips one whole value of any kind.
  bool skipValue();
  // Parses text as an RFC 3339 time into v.
  bool readTime(std::string_view text, Time& v);
  // Accounts for the heap memory that decoded data takes (list blocks, map
  // entries, texts longer than kInlineText), before it is taken: the total is
  // bounded by the budget, so that small input cannot make huge records (an
  // array of empty objects into a list of large records, say).
  bool charge(std::size_t bytes) {
    if (bytes > budget_) return tooLarge();
    budget_ -= bytes;
    return true;
  }
  // Gives back what a charge accounted for once that memory is freed.
  void refund(std::size_t bytes) { budget_ += bytes; }
  std::size_t budgetLeft() const { return budget_; }
  void setBudgetLeft(std::size_t bytes) { budget_ = bytes; }

  // List entries begun so far, over the whole read.
  std::size_t entries() const { return entries_; }
  // A list entry begins; fails once a list already holds max entries (max 0:
  // no bound).
  bool beginEntry(std::size_t held, std::size_t max) {
    ++entries_;
    if (max != 0 && held >= max) return tooMany(max);
    return true;
  }

  // Failures. Each records its error (the first one wins) and returns false.
  bool syntaxError();
  // The next value is well formed but not of the kind the target needs.
  bool wrongKind(const char* type);
  bool unknownField(std::string_view key);
  bool repeatedField(std::string_view key);
  bool trailingData();
  bool tooLarge();
  bool tooMany(std::size_t max);
  bool fail(std::string text);

  // The key of the field being read, for error texts.
  std::string_view field;
  std::string takeError() { return std::move(error_); }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  bool literal(std::string_view word);
  // Finishes the string whose opening quote is at the cursor, from q (inside
  // it) on: checks it and, when kEmit, appends its unescaped text to *out.
  template <bool kEmit>
  bool finishString(std::string* out, const char* q);
  bool skipString();
  std::string describe(std::string_view text) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  Mode mode_;
  int depth_ = 0;
  std::size_t budget_;
  std::size_t entries_ = 0;
  std::string scratch_;
  std::string skipStack_;
  std::string error_;
};

// The index of the field key that key selects: an exact match first (tried
// from hint on, as members usually come in field order), then a match under
// simple case folding. n when none matches. Field keys are ASCII.
std::size_t matchKey(std::string_view key, const std::string_view* keys, std::size_t n,
                     std::size_t hint);

// key and field (ASCII) are equal under Unicode simple case folding.
bool equalFold(std::string_view key, std::string_view field);

}  // namespace qx::json::detail
