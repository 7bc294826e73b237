// Template half of json.h: the generic writer and readers over field tables.
// Included by json.h only; do not include directly.
#pragma once

#include <cstdint>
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
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;

template <class T, std::size_t I>
inline constexpr auto kField = std::get<I>(Fields<T>::list);

template <class T, std::size_t I>
using MemberOf = typename FieldTraits<std::remove_cvref_t<decltype(kField<T, I>)>>::Member;

// Keys written without escaping: the usual lower snake case.
constexpr bool plainKey(std::string_view k) {
  for (char ch : k) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// ---------------------------------------------------------------- writing

// Why a write failed; the first failure wins.
struct WriteState {
  std::string& out;
  const char* error = nullptr;
};

template <class T>
bool writeValue(WriteState& w, const T& v);

template <class T, std::size_t I>
bool writeField(WriteState& w, const T& rec, bool& first) {
  constexpr auto f = kField<T, I>;
  using M = MemberOf<T, I>;
  const M& m = rec.*(f.member);
  if constexpr (f.omit == Omit::Empty) {
    static_assert(requires { m.empty(); }, "Omit::Empty needs a text, list or map member");
    if (m.empty()) return true;
  } else if constexpr (f.omit == Omit::False) {
    static_assert(std::is_same_v<M, bool>, "Omit::False needs a bool member");
    if (!m) return true;
  } else if constexpr (f.omit == Omit::Zero) {
    static_assert(std::is_arithmetic_v<M> && !std::is_same_v<M, bool>, "Omit::Zero needs a number member");
    if (m == 0) return true;
  } else if constexpr (f.omit == Omit::Absent) {
    static_assert(IsOptional<M>::value, "Omit::Absent needs an optional member");
    if (!m.has_value()) return true;
  }
  if (!first) w.out += ',';
  first = false;
  if constexpr (plainKey(f.key)) {
    w.out += '"';
    w.out += f.key;
    w.out.append("\":", 2);
  } else {
    appendString(w.out, f.key);
    w.out += ':';
  }
  return writeValue(w, m);
}

template <class T, std::size_t... I>
bool writeFields(WriteState& w, const T& rec, std::index_sequence<I...>) {
  bool first = true;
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
    w.error = "json: cannot write NaN or infinity";
    return false;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (appendTime(out, v)) return true;
    w.error = "json: cannot write a time whose year lies outside 0..9999";
    return false;
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
    return true;
  } else if constexpr (std::is_same_v<T, Any>) {
    out += "null";
    return true;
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
      if (!first) out += ',';
      first = false;
      if (!writeValue(w, static_cast<const typename T::value_type&>(e))) return false;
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

}  // namespace qx::json::detail

namespace qx::json {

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
