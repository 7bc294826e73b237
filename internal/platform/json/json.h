// The JSON writer and readers. Exact by design: peers sign bytes that are
// rebuilt with this writer, so every escape, number and time is written one
// way only.
//
// Writing: compact; records in field-table order with their omission rules;
// maps in ascending byte order of keys; strings with HTML-safe escaping
// (<, >, & as \u003c \u003e \u0026; U+2028/2029 escaped; each invalid UTF-8
// byte as \ufffd); shortest round-trip floats; RFC 3339 times. Writing fails
// only for NaN or an infinity and for a time whose year lies outside 0..9999.
//
// Reading: streams straight into the target (no intermediate tree). Keys match
// exactly first, then under Unicode simple case folding. Repeated keys are
// decoded again (nested records merge). null leaves texts, numbers, booleans
// and times unchanged and makes optionals and lists absent. Strict mode
// refuses keys that name no field at any depth; lenient mode skips them;
// exact mode (see Mode) refuses repeats, misplaced nulls and broken text too.
// Hostile input is bounded: nesting deeper than 10000 levels fails, a list
// member with a bound (Field::atMost) fails as soon as the entry past it
// begins, and a read fails before the memory its decoded data takes (list
// blocks, map entries, long texts) would pass the read's budget.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/json/fields.h"

namespace qx::json {

// Strict refuses keys that name no field; Lenient skips them. Exact is
// Strict and more, for peers that write exactly what the reader expects: a
// field given twice (under any spelling that matches it), null for anything
// but an optional or a list, and a string holding invalid UTF-8 or an
// unpaired surrogate escape are refused instead of read (last one wins,
// value kept, U+FFFD).
enum class Mode { Strict, Lenient, Exact };

// Appends the JSON text of v to out. On failure out is left as it was.
template <class T>
Error encode(const T& v, std::string& out);

// Decodes exactly one JSON value from text into out; only white space may
// follow it. An empty text is a syntax error. On failure out may be partly
// filled. budget: the bytes of memory the decoded data may take; without it,
// defaultBudget of the text's size.
template <class T>
Error decode(std::string_view text, T& out, Mode mode);
template <class T>
Error decode(std::string_view text, T& out, Mode mode, std::size_t budget);

// 64 MiB plus twice the input's size: roomy, for data from trusted peers.
std::size_t defaultBudget(std::size_t inputSize);

// Appends s as a JSON string with the writer's escaping.
void appendString(std::string& out, std::string_view s);

// Finds where the first JSON value of a byte stream ends, fed chunk by chunk,
// without decoding it: lets a reader stop reading a body as soon as the first
// value is complete. Only syntax is checked (strings, nesting, literals,
// numbers); decode() then reads the value for real.
class FirstValueScanner {
 public:
  enum class Status { NeedMore, Complete, Invalid };
  // Feeds the next bytes. Once Complete, end() is the offset (from the start
  // of the stream) just past the value; later calls keep returning Complete.
  Status feed(std::string_view bytes);
  // The stream has ended: a value that can only be finished by its end (a
  // top-level number) completes here; anything else unfinished is Invalid.
  Status finish();
  std::size_t end() const { return end_; }

 private:
  // Implementation state (owned by the JSON module).
  Status status_ = Status::NeedMore;
  std::size_t offset_ = 0, end_ = 0;
  std::string stack_;  // open containers, '{' or '['
  int state_ = 0;
  int sub_ = 0;
};

}  // namespace qx::json

#include "internal/platform/json/json_impl.h"  // templates
