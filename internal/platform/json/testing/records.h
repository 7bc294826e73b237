// Small records that together use every member kind the JSON module knows;
// shared by the tests and the fuzz target.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/time.h"
#include "internal/platform/json/json.h"

namespace qx::json::testing {

// The nested record. Kinds holds it directly, in an optional, in an optional list and as a map
// value, so one change to its fields shows up in several places of the expected texts.
struct Inner {
  std::string name;
  int32_t count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// A default Kinds is a fixed starting point that the tests compare byte for byte, so a new member
// or another default value changes that text. The defaulted == compares f64 as a double: a record
// holding NaN is unequal to its own copy, while 0 and -0 compare equal although they are written
// differently.
struct Kinds {
  std::string text;
  bool flag = false;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  Time at;
  std::optional<double> maybeF64;
  std::optional<uint64_t> maybeU64;
  std::optional<Time> maybeAt;
  // The optional around the list keeps two states apart: without a value it is written as null,
  // with an empty vector as []. The plain list numbers has only the second form.
  std::optional<std::vector<std::string>> names;
  std::vector<int64_t> numbers;
  Inner inner;
  std::optional<Inner> maybeInner;
  std::optional<std::vector<Inner>> inners;
  // std::map iterates in key order, so the members of the object come out sorted, whatever the
  // order of insertion.
  std::map<std::string, std::string> labels;
  std::map<std::string, Inner> byName;
  Raw raw;
  Any any;
  friend bool operator==(const Kinds&, const Kinds&) = default;
};

// The same kinds again, each with the omission rule that fits it.
struct Omitting {
  std::string text;
  bool flag = false;
  uint32_t count = 0;
  int64_t delta = 0;
  double ratio = 0;
  std::optional<double> maybeF64;
  std::optional<Time> maybeAt;
  std::vector<std::string> list;
  std::map<std::string, int32_t> map;
  // Has no omission rule, so even a default record encodes as {"always":""} and not as {}.
  std::string always;
  friend bool operator==(const Omitting&, const Omitting&) = default;
};

// A record whose bulk is one bounded list of records, with members on both
// sides of it: what Rewrite<T> streams.
struct Batch {
  uint64_t seq = 0;
  Time at;
  std::optional<std::vector<Kinds>> items;
  std::string note;
  friend bool operator==(const Batch&, const Batch&) = default;
};
inline constexpr std::size_t kBatchItems = 4;

// An always-present list first, left out when empty.
struct Listing {
  // When this is left out, count becomes the first member written, so the separating comma cannot
  // depend on a field's position in the list.
  std::vector<Inner> entries;
  int32_t count = 0;
  friend bool operator==(const Listing&, const Listing&) = default;
};

// The encoded text of v, or a text naming the failure (which no test expects).
template <class T>
std::string encoded(const T& v) {
  std::string out;
  const Error err = encode(v, out);
  // No JSON text starts with <, so a failure cannot match an expected text by accident, and the
  // mismatch shows the reason.
  return err ? "<encode failed: " + err.text() + ">" : out;
}

}  // namespace qx::json::testing

// The specialization must be seen before anything encodes an Inner, since a template may not be
// specialized after its first implicit instantiation. It stands outside the testing namespace
// because it belongs to qx::json.
template <>
struct qx::json::Fields<qx::json::testing::Inner> {
  using T = qx::json::testing::Inner;
  static constexpr auto list = std::tuple{field("name", &T::name), field("count", &T::count)};
};

template <>
struct qx::json::Fields<qx::json::testing::Kinds> {
  using T = qx::json::testing::Kinds;
  // Members are written in the order of this tuple, not of the struct, and the expected texts
  // spell that order out. No entry has an omission rule, so zero values are written too.
  static constexpr auto list = std::tuple{field("text", &T::text),
                                          field("flag", &T::flag),
                                          field("i32", &T::i32),
                                          field("i64", &T::i64),
                                          field("u32", &T::u32),
                                          field("u64", &T::u64),
                                          field("f64", &T::f64),
                                          field("at", &T::at),
                                          field("maybe_f64", &T::maybeF64),
                                          field("maybe_u64", &T::maybeU64),
                                          field("maybe_at", &T::maybeAt),
                                          field("names", &T::names),
                                          field("numbers", &T::numbers),
                                          field("inner", &T::inner),
                                          field("maybe_inner", &T::maybeInner),
                                          field("inners", &T::inners),
                                          field("labels", &T::labels),
                                          field("by_name", &T::byName),
                                          field("raw", &T::raw),
                                          field("any", &T::any)};
};

template <>
struct qx::json::Fields<qx::json::testing::Batch> {
  using T = qx::json::testing::Batch;
  // With an empty note, items ends the object: a default Batch gives
  // {"seq":0,"at":"0001-01-01T00:00:00Z","items":null}.
  static constexpr auto list =
      std::tuple{field("seq", &T::seq), field("at", &T::at),
                 field("items", &T::items).atMost(qx::json::testing::kBatchItems),
                 field("note", &T::note, Omit::Empty)};
};

template <>
struct qx::json::Fields<qx::json::testing::Listing> {
  using T = qx::json::testing::Listing;
  static constexpr auto list =
      std::tuple{field("entries", &T::entries, Omit::Empty), field("count", &T::count)};
};

template <>
struct qx::json::Fields<qx::json::testing::Omitting> {
  using T = qx::json::testing::Omitting;
  // The rules differ in what they look at: Zero tests the value, Absent only whether the optional
  // holds one.
  static constexpr auto list = std::tuple{
      field("text", &T::text, Omit::Empty),         field("flag", &T::flag, Omit::False),
      field("count", &T::count, Omit::Zero),        field("delta", &T::delta, Omit::Zero),
      field("ratio", &T::ratio, Omit::Zero),        field("maybe_f64", &T::maybeF64, Omit::Absent),
      field("maybe_at", &T::maybeAt, Omit::Absent), field("list", &T::list, Omit::Empty),
      field("map", &T::map, Omit::Empty),           field("always", &T::always)};
};
