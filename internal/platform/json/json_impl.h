// Template half of json.h: the generic writer and readers over field tables.
// Included by json.h only; do not include directly.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace qx::json::detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

// Maps whose iteration order is ascending byte order of the keys (the
// ordering of std::string compares bytes as unsigned).
template <class T>
struct IsMap : std::false_type {};
template <class V, class A>
struct IsMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

template <class F>
struct FieldTraits;
template <class T, class M>
struct FieldTraits<Field<T, M>> {
  using Member = M;
};

template <class T>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;

template <class T, std::size_t I>
inline constexpr auto kField = std::get<I>(Fields<T>::list);

template <class T, std::size_t I>
using MemberOf = typename FieldTraits<std::remove_cvref_t<decltype(kField<T, I>)>>::Member;

// Keys written without escaping: the usual lower snake case.
constexpr bool plainKey(std::string_view k) {
  for (char ch : k) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  }
  return true;
}

// ---------------------------------------------------------------- writing

template <class T, std::size_t I>
struct KeyText {
  static constexpr std::string_view kKey = kField<T, I>.key;
  static constexpr std::array<char, kKey.size() + 4> kText = [] {
    std::array<char, kKey.size() + 4> a{};
    a[0] = ',';
    a[1] = '"';
    for (std::size_t i = 0; i < kKey.size(); ++i) a[i + 2] = kKey[i];
    a[kKey.size() + 2] = '"';
    a[kKey.size() + 3] = ':';
    return a;
  }();
};

// Long lists are sized from their first element, so that a large body is
// not copied over and over as it grows. Capped, so that one odd first
// element cannot ask for an absurd amount.
inline void reserveForList(std::string& out, std::size_t start, std::size_t count) {
  constexpr std::size_t kMaxReserve = std::size_t{256} << 20;
  const std::size_t each = out.size() - start + 1;
  if (count < 16 || each > kMaxReserve / count) return;
  const std::size_t want = out.size() + each * (count - 1) + each * (count - 1) / 8;
  if (want <= kMaxReserve && want > out.capacity()) out.reserve(want);
}

// Why a write failed; the first failure wins.
struct WriteState {
  std::string& out;
  const char* error = nullptr;
};

inline constexpr const char* kNonFinite = "json: cannot write NaN or infinity";
inline constexpr const char* kYearRange =
    "json: cannot write a time whose year lies outside 0..9999";

// Scalars whose text has a small upper bound, so a member can be formatted
// on the stack together with its key and appended once.
template <class M>
inline constexpr std::size_t kScalarText = 0;
template <>
inline constexpr std::size_t kScalarText<bool> = 5;
template <>
inline constexpr std::size_t kScalarText<int32_t> = 11;
template <>
inline constexpr std::size_t kScalarText<int64_t> = 20;
template <>
inline constexpr std::size_t kScalarText<uint32_t> = 10;
template <>
inline constexpr std::size_t kScalarText<uint64_t> = 20;
template <>
inline constexpr std::size_t kScalarText<double> = kMaxDoubleText;
template <>
inline constexpr std::size_t kScalarText<Time> = kMaxRFC3339 + 2;

template <class M>
inline constexpr std::size_t kOptionalScalarText = 0;
template <class V>
inline constexpr std::size_t kOptionalScalarText<std::optional<V>> = kScalarText<V>;

// Writes a scalar at p (room for kScalarText<M> bytes); nullptr on failure.
template <class M>
char* formatScalar(WriteState& w, char* p, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    std::memcpy(p, v ? "true" : "false", v ? 4 : 5);
    return p + (v ? 4 : 5);
  } else if constexpr (std::is_integral_v<M>) {
    return std::to_chars(p, p + kScalarText<M>, v).ptr;
  } else if constexpr (std::is_same_v<M, double>) {
    char* end = formatDouble(p, v);
    if (end == nullptr) w.error = kNonFinite;
    return end;
  } else {
    static_assert(std::is_same_v<M, Time>);
    *p = '"';
    char* end = formatRFC3339(p + 1, v);
    if (end == nullptr) {
      w.error = kYearRange;
      return nullptr;
    }
    *end = '"';
    return end + 1;
  }
}

template <class T>
bool writeValue(WriteState& w, const T& v);

template <class T, std::size_t I>
bool writeField(WriteState& w, const T& rec, bool& first) {
  constexpr auto f = kField<T, I>;
  using M = MemberOf<T, I>;
  const M& m = rec.*(f.member);
  if constexpr (f.omit == Omit::Empty) {
    static_assert(
        requires { m.empty(); }, "Omit::Empty needs a text, list or map member");
    if (m.empty()) return true;
  } else if constexpr (f.omit == Omit::False) {
    static_assert(std::is_same_v<M, bool>, "Omit::False needs a bool member");
    if (!m) return true;
  } else if constexpr (f.omit == Omit::Zero) {
    static_assert(std::is_arithmetic_v<M> && !std::is_same_v<M, bool>,
                  "Omit::Zero needs a number member");
    if (m == 0) return true;
  } else if constexpr (f.omit == Omit::Absent) {
    static_assert(IsOptional<M>::value, "Omit::Absent needs an optional member");
    if (!m.has_value()) return true;
  }
  if constexpr (plainKey(f.key)) {
    // ,"key": and, where it can, the value in one piece; the comma is
    // dropped for the first member.
    constexpr auto& key = KeyText<T, I>::kText;
    const std::string_view prefix(key.data() + (first ? 1 : 0), key.size() - (first ? 1 : 0));
    first = false;
    if constexpr (std::is_same_v<M, std::string>) {
      appendPrefixedString(w.out, prefix, m);
      return true;
    } else if constexpr (kScalarText<M> > 0) {
      char text[key.size() + kScalarText<M>];
      std::memcpy(text, prefix.data(), prefix.size());
      char* end = formatScalar(w, text + prefix.size(), m);
      if (end == nullptr) return false;
      w.out.append(text, static_cast<std::size_t>(end - text));
      return true;
    } else if constexpr (kOptionalScalarText<M> > 0) {
      constexpr std::size_t kText = kOptionalScalarText<M>;
      char text[key.size() + (kText > 4 ? kText : 4)];
      std::memcpy(text, prefix.data(), prefix.size());
      char* end = text + prefix.size();
      if (m.has_value()) {
        end = formatScalar(w, end, *m);
        if (end == nullptr) return false;
      } else {
        std::memcpy(end, "null", 4);
        end += 4;
      }
      w.out.append(text, static_cast<std::size_t>(end - text));
      return true;
    } else {
      w.out.append(prefix.data(), prefix.size());
    }
  } else {
    if (!first) w.out += ',';
    appendString(w.out, f.key);
    w.out += ':';
  }
  first = false;
  return writeValue(w, m);
}

template <class T, std::size_t... I>
bool writeFields(WriteState& w, const T& rec, std::index_sequence<I...>) {
  [[maybe_unused]] bool first = true;  // unused for a record without fields
  return (writeField<T, I>(w, rec, first) && ...);
}

template <class T>
bool writeValue(WriteState& w, const T& v) {
  std::string& out = w.out;
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    appendInt(out, v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    appendUint(out, v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (appendDouble(out, static_cast<double>(v))) return true;
    w.error = kNonFinite;
    return false;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (appendTime(out, v)) return true;
    w.error = kYearRange;
    return false;
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
    return true;
  } else if constexpr (std::is_same_v<T, Any>) {
    out += "null";
    return true;
  } else if constexpr (requires(const T& x, std::string& o, const char*& e) {
                         { x.writeJSON(o, e) } -> std::same_as<bool>;
                       }) {
    // A member that writes itself (see rewrite.h); on failure it names the
    // failure with a text of static lifetime.
    return v.writeJSON(out, w.error);
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      out += "null";
      return true;
    }
    return writeValue(w, *v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      const std::size_t start = out.size();
      if (!first) out += ',';
      if (!writeValue(w, static_cast<const typename T::value_type&>(e))) return false;
      if (first) reserveForList(out, start, v.size());
      first = false;
    }
    out += ']';
    return true;
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      if (!writeValue(w, e)) return false;
    }
    out += '}';
    return true;
  } else if constexpr (Record<T>) {
    out += '{';
    if (!writeFields(w, v, std::make_index_sequence<kFieldCount<T>>{})) return false;
    out += '}';
    return true;
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form: add a Fields<> table");
  }
}

// ---------------------------------------------------------------- reading

// A record's field keys in table order, for matching without allocating.
template <class T>
struct KeyTable {
  static constexpr std::size_t kCount = kFieldCount<T>;
  static constexpr std::array<std::string_view, kCount> kKeys =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{kField<T, I>.key...};
  }
  (std::make_index_sequence<kCount>{});
  static constexpr bool kAscii = [] {
    for (std::string_view k : kKeys)
      for (char c : k)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  }();
  static_assert(kAscii, "field keys are ASCII: case-insensitive matching relies on it");
  // Each key as a member usually begins: "key": with nothing escaped and no
  // space. Empty for a key holding a quote or a backslash, which the input
  // can only carry escaped.
  static constexpr std::array<std::string_view, kCount> kWritten =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{
        (plainKey(kField<T, I>.key)
             ? std::string_view(KeyText<T, I>::kText.data() + 1, KeyText<T, I>::kText.size() - 1)
             : std::string_view())...};
  }
  (std::make_index_sequence<kCount>{});
};

// Names of member types in error texts.
template <class T>
constexpr const char* typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_integral_v<T>) return "integer";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Time>) return "time";
  else if constexpr (IsVector<T>::value) return "list";
  else if constexpr (IsMap<T>::value) return "map";
  else return "object";
}

template <class T>
bool readValue(Reader& r, T& v);

template <std::size_t kMax, class T>
bool readBounded(Reader& r, T& v);

template <class T, std::size_t I>
bool readMember(Reader& r, T& rec) {
  const std::string_view outer = r.field;
  r.field = kField<T, I>.key;
  const bool ok = readBounded<kField<T, I>.maxItems>(r, rec.*(kField<T, I>.member));
  r.field = outer;
  return ok;
}

template <class T, std::size_t... I>
bool readFieldAt(Reader& r, T& rec, std::size_t i, std::index_sequence<I...>) {
  bool ok = false;
  (void)((i == I && (ok = readMember<T, I>(r, rec), true)) || ...);
  return ok;
}

// Reads an object of T's members, calling readField(i) for the value of the
// member with index i in T's field table; null reads as no members at all.
template <class T, class ReadField>
bool readMembers(Reader& r, ReadField&& readField) {
  const char c = r.peek();
  using Keys = KeyTable<T>;
  // null leaves the record as it is. A record of no fields lacks nothing,
  // so even Exact mode reads null as it.
  if (c == 'n') return Keys::kCount == 0 ? r.readNull() : r.readNullFor("object");
  if (c != '{') return r.wrongKind("object");
  bool empty, more;
  if (!r.open('}', empty)) return false;
  if (empty) return true;
  std::size_t hint = 0;
  std::array<bool, Keys::kCount> seen{};  // Exact mode: each field once
  do {
    std::string_view key;
    std::size_t i = Keys::kCount;
    if constexpr (Keys::kCount > 0) {
      // Members mostly come in field order, written plainly: the expected
      // key is then recognised from its bytes alone, as matchKey would.
      const std::size_t expected = hint < Keys::kCount ? hint : 0;
      if (!Keys::kWritten[expected].empty() && r.skipExact(Keys::kWritten[expected])) {
        key = Keys::kKeys[expected];
        i = expected;
      }
    }
    if (i == Keys::kCount) {
      if (!r.readKey(key)) return false;
      i = matchKey(key, Keys::kKeys.data(), Keys::kCount, hint);
    }
    if (i == Keys::kCount) {
      if (r.mode() != Mode::Lenient) return r.unknownField(key);
      if (!r.skipValue()) return false;
    } else {
      if (r.mode() == Mode::Exact) {
        if (seen[i]) return r.repeatedField(key);
        seen[i] = true;
      }
      hint = i + 1;
      if (!readField(i)) return false;
    }
    if (!r.next('}', more)) return false;
  } while (more);
  r.close();
  return true;
}

template <class T>
bool readRecord(Reader& r, T& rec) {
  return readMembers<T>(r, [&](std::size_t i) {
    return readFieldAt(r, rec, i, std::make_index_sequence<kFieldCount<T>>{});
  });
}

// Makes room for one more entry of v, accounting for the block a growing
// list allocates (and giving back the one it frees), so that a list never
// holds more memory than the budget allows; a bounded list never grows past
// its bound.
template <std::size_t kMax, class V>
bool growList(Reader& r, V& v) {
  using E = typename V::value_type;
  if (v.size() < v.capacity()) return true;
  const std::size_t had = v.capacity();
  std::size_t next = had < 4 ? 4 : had * 2;
  if (kMax != 0 && next > kMax) next = kMax;
  if (next > r.budgetLeft() / sizeof(E)) return r.tooLarge();
  r.charge(next * sizeof(E));
  v.reserve(next);
  r.refund(had * sizeof(E));
  return true;
}

// A JSON array or null into a list. A repeated key replaces the whole list.
template <std::size_t kMax, class V>
bool readList(Reader& r, V& v) {
  const char c = r.peek();
  if (c == 'n') {
    if (!r.readNull()) return false;
    v.clear();
    return true;
  }
  if (c != '[') return r.wrongKind("list");
  bool empty, more;
  if (!r.open(']', empty)) return false;
  v.clear();
  if (empty) return true;
  do {
    if (!r.beginEntry(v.size(), kMax) || !growList<kMax>(r, v)) return false;
    if constexpr (std::is_same_v<typename V::value_type, bool>) {
      bool b = false;
      if (!readValue(r, b)) return false;
      v.push_back(b);
    } else {
      if (!readValue(r, v.emplace_back())) return false;
    }
    if (!r.next(']', more)) return false;
  } while (more);
  r.close();
  return true;
}

template <class T>
bool readValue(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    const char c = r.peek();
    if (c == '"') return r.readString(v);
    if (c == 'n') return r.readNullFor("string");
    return r.wrongKind("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    const char c = r.peek();
    if (c == 't' || c == 'f') return r.readBool(v);
    if (c == 'n') return r.readNullFor("bool");
    return r.wrongKind("bool");
  } else if constexpr (std::is_integral_v<T>) {
    const char c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      if constexpr (std::is_signed_v<T>) {
        int64_t x;
        if (!r.readInt(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       typeName<T>()))
          return false;
        v = static_cast<T>(x);
      } else {
        uint64_t x;
        if (!r.readUint(x, std::numeric_limits<T>::max(), typeName<T>())) return false;
        v = static_cast<T>(x);
      }
      return true;
    }
    if (c == 'n') return r.readNullFor(typeName<T>());
    return r.wrongKind(typeName<T>());
  } else if constexpr (std::is_same_v<T, double>) {
    const char c = r.peek();
    if (c == '-' || (c >= '0' && c <= '9')) return r.readDouble(v);
    if (c == 'n') return r.readNullFor("float64");
    return r.wrongKind("float64");
  } else if constexpr (std::is_same_v<T, Time>) {
    const char c = r.peek();
    if (c == '"') {
      std::string_view text;
      return r.readText(text) && r.readTime(text, v);
    }
    if (c == 'n') return r.readNullFor("time");
    return r.wrongKind("time");
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (r.peek() == '\0' && r.atEnd()) return r.syntaxError();
    const char* start = r.position();
    if (!r.skipValue()) return false;
    const auto n = static_cast<std::size_t>(r.position() - start);
    if (n > kInlineText && n > v.text.capacity() && !r.charge(n + 1)) return false;
    v.text.assign(start, n);
    return true;
  } else if constexpr (std::is_same_v<T, Any>) {
    return r.skipValue();
  } else if constexpr (IsOptional<T>::value) {
    if (r.peek() == 'n') {
      if (!r.readNull()) return false;
      v.reset();
      return true;
    }
    if (!v.has_value()) v.emplace();
    return readValue(r, *v);
  } else if constexpr (IsVector<T>::value) {
    return readList<0>(r, v);
  } else if constexpr (IsMap<T>::value) {
    using E = typename T::mapped_type;
    const char c = r.peek();
    if (c == 'n') return r.readNullFor("map");  // null leaves the map as it is
    if (c != '{') return r.wrongKind("map");
    bool empty, more;
    if (!r.open('}', empty)) return false;
    if (empty) return true;
    do {
      std::string_view keyText;
      if (!r.readKey(keyText)) return false;
      if (!r.charge(sizeof(typename T::value_type) + keyText.size() + 64)) return false;
      std::string key(keyText);
      E e{};
      if (!readValue(r, e)) return false;
      v.insert_or_assign(std::move(key), std::move(e));
      if (!r.next('}', more)) return false;
    } while (more);
    r.close();
    return true;
  } else if constexpr (Record<T>) {
    return readRecord(r, v);
  } else {
    static_assert(kAlwaysFalse<T>, "this type cannot be read: add a Fields<> table");
  }
}

// A member's value: lists with their field's bound, everything else as is.
template <std::size_t kMax, class T>
bool readBounded(Reader& r, T& v) {
  if constexpr (kMax == 0) {
    return readValue(r, v);
  } else if constexpr (IsVector<T>::value) {
    return readList<kMax>(r, v);
  } else if constexpr (IsOptional<T>::value && IsVector<typename T::value_type>::value) {
    if (r.peek() == 'n') {
      if (!r.readNull()) return false;
      v.reset();
      return true;
    }
    if (!v.has_value()) v.emplace();
    return readList<kMax>(r, *v);
  } else {
    static_assert(kAlwaysFalse<T>, "atMost() bounds list members only");
  }
}

}  // namespace qx::json::detail

namespace qx::json {

template <class T>
Error decode(std::string_view text, T& out, Mode mode) {
  return decode(text, out, mode, defaultBudget(text.size()));
}

template <class T>
Error decode(std::string_view text, T& out, Mode mode, std::size_t budget) {
  detail::Reader r(text, mode, budget);
  if (r.peek() == '\0' && r.atEnd()) return Error("json: unexpected end of input");
  if (!detail::readValue(r, out)) return Error(r.takeError());
  r.peek();
  if (!r.atEnd()) {
    r.trailingData();
    return Error(r.takeError());
  }
  return Error();
}

template <class T>
Error encode(const T& v, std::string& out) {
  const std::size_t mark = out.size();
  detail::WriteState w{out};
  if (!detail::writeValue(w, v)) {
    out.resize(mark);
    return Error(w.error);
  }
  return Error();
}

}  // namespace qx::json
