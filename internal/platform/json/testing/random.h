// Random JSON text shaped by a record's field table, for tests that compare
// two ways of reading and writing the same record. The text leans on what
// readers get wrong: keys repeated, in other letter case or unknown, null
// for any member, numbers at and past the edges of their types, floats in
// every notation, times with fractions and offsets, strings with escapes,
// surrogates, invalid UTF-8 and HTML characters, and now and then a value of
// the wrong kind or a text cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/core/time.h"
#include "internal/platform/json/json.h"

namespace qx::json::testing {

class RandomText {
 public:
  explicit RandomText(uint32_t seed) : rng_(seed) {}

  // Lists hold up to this many entries (a bounded list one more than its
  // bound, when that is smaller).
  std::size_t maxList = 4;
  // Tame texts are mostly well formed, so that large records (dozens of
  // members each of which could fail) still read often enough.
  bool tame = false;

  // One value of type T, well formed except for the rare wrong kind.
  template <class T>
  std::string value() {
    std::string out;
    write<T>(out, 0);
    return out;
  }

  // Like value(), but now and then cut short or with a stray byte.
  template <class T>
  std::string text() {
    std::string s = value<T>();
    if (hostile(30) && !s.empty()) s.resize(pick(s.size()));
    if (hostile(30)) s.insert(pick(s.size() + 1), 1, "x,]}\"\\ \x01"[pick(8)]);
    if (chance(20)) s += chance(2) ? " " : " {}";
    return s;
  }

  bool chance(unsigned oneIn) { return pick(oneIn) == 0; }
  std::size_t pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  template <class T>
  static constexpr bool kIsOptional = detail::IsOptional<T>::value;
  template <class T>
  static constexpr bool kIsVector = detail::IsVector<T>::value;
  template <class T>
  static constexpr bool kIsMap = detail::IsMap<T>::value;

  void space(std::string& out) {
    if (chance(8)) out += " \n\t\r"[pick(4)];
  }

  std::string_view any(std::initializer_list<std::string_view> options) {
    return options.begin()[pick(options.size())];
  }

  void string(std::string& out) {
    out += '"';
    const std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      out += any({"miner-7", "S19 <Pro> & co", "\\n", "\\t\\\"\\\\\\/", "\\u00e9", "\\u003C",
                  "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\xc3\xa9", "\xe2\x80\xa8", "\xff",
                  "\xc3", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "", "10.1.2.3", "\\u0000"});
    }
    out += '"';
  }

  // A hostile choice: rarer in tame texts.
  bool hostile(unsigned oneIn) { return chance(tame ? oneIn * 8 : oneIn); }

  void time(std::string& out) {
    out += '"';
    if (!hostile(3)) {
      out += any({"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.120+02:00",
                  "2025-01-02T03:04:05.000000000Z", "2025-01-02T03:04:05+00:00",
                  "0001-01-01T00:00:00Z", "0000-01-01T00:00:00+14:00",
                  "9999-12-31T23:59:59.9999999999-23:59"});
      out += '"';
      return;
    }
    out +=
        any({"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.120+02:00",
             "2025-01-02T03:04:05.000000000Z", "2025-01-02T03:04:05+00:00", "0001-01-01T00:00:00Z",
             "0000-01-01T00:00:00+14:00", "9999-12-31T23:59:59.9999999999-23:59",
             "2025-02-30T00:00:00Z", "2025-01-02 03:04:05Z", "2025-01-02T03:04:05.5z"});
    out += '"';
  }

  // A number that fits T, unless hostile.
  template <class T>
  void number(std::string& out) {
    if (!hostile(3)) {
      if constexpr (std::is_floating_point_v<T>) {
        out += any({"0", "-0", "1.50", "1e2", "0.0000001", "1.5e+21", "123456789.125", "-3250.5",
                    "1e-400"});
      } else {
        out += any({"0", "1", "7", "2147483647", "4294967295"});
      }
      return;
    }
    number(out);
  }

  void number(std::string& out) {
    out += any({"0",
                "1",
                "-1",
                "7",
                "1.0",
                "1.50",
                "1e2",
                "1E+2",
                "0.0000001",
                "-0",
                "-0.0",
                "1.5e+21",
                "1e21",
                "123456789.125",
                "2147483647",
                "2147483648",
                "4294967295",
                "4294967296",
                "9223372036854775807",
                "-9223372036854775808",
                "18446744073709551615",
                "18446744073709551616",
                "1e400",
                "1e-400",
                "0.1",
                "3250.50",
                "01",
                "1.",
                "-"});
  }

  // Any JSON value at all, for Raw and Any members.
  void anything(std::string& out, int depth) {
    switch (pick(depth > 2 ? 5 : 7)) {
      case 0:
        out += "null";
        break;
      case 1:
        out += chance(2) ? "true" : "false";
        break;
      case 2:
        number(out);
        break;
      case 3:
        string(out);
        break;
      case 4:
        time(out);
        break;
      case 5:
        out += '[';
        for (std::size_t i = 0, n = pick(3); i < n; ++i) {
          if (i) out += ',';
          anything(out, depth + 1);
        }
        out += ']';
        break;
      default:
        out += '{';
        for (std::size_t i = 0, n = pick(3); i < n; ++i) {
          if (i) out += ',';
          string(out);
          out += ':';
          anything(out, depth + 1);
        }
        out += '}';
    }
  }

  // A value of the wrong kind for most members.
  bool wrongKind(std::string& out) {
    if (!hostile(60)) return false;
    out += any({"\"x\"", "1", "true", "[]", "{}"});
    return true;
  }

  void key(std::string& out, std::string_view k) {
    std::string s(k);
    if (chance(5)) {
      for (char& c : s)
        if (c >= 'a' && c <= 'z' && chance(2)) c = static_cast<char>(c - 'a' + 'A');
    }
    if (chance(40) && !s.empty()) s = "\xe2\x84\xaa" + s;  // KELVIN SIGN in front: matches nothing
    out += '"';
    out += s;
    out += '"';
    space(out);
    out += ':';
  }

  template <class T, std::size_t I>
  void member(std::string& out, int depth) {
    constexpr auto f = std::get<I>(Fields<T>::list);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    key(out, f.key);
    space(out);
    std::size_t bound = f.maxItems;
    writeBounded<M>(out, depth + 1, bound);
  }

  template <class T, std::size_t... I>
  void record(std::string& out, int depth, std::index_sequence<I...>) {
    static_assert(sizeof...(I) > 0, "records without members have nothing to vary");
    using Writer = void (RandomText::*)(std::string&, int);
    static constexpr Writer kMembers[] = {&RandomText::member<T, I>...};
    out += '{';
    const std::size_t n = pick(sizeof...(I) + 3);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      space(out);
      if (hostile(50)) {
        key(out, "unknown");
        anything(out, depth + 1);
      } else {
        (this->*kMembers[pick(sizeof...(I))])(out, depth);
      }
    }
    space(out);
    out += '}';
  }

  template <class M>
  void writeBounded(std::string& out, int depth, std::size_t bound) {
    if constexpr (kIsVector<M>) {
      list<typename M::value_type>(out, depth, bound);
    } else if constexpr (kIsOptional<M>) {
      if constexpr (kIsVector<typename M::value_type>) {
        if (chance(4)) {
          out += "null";
        } else {
          list<typename M::value_type::value_type>(out, depth, bound);
        }
      } else {
        write<M>(out, depth);
      }
    } else {
      write<M>(out, depth);
    }
  }

  template <class E>
  void list(std::string& out, int depth, std::size_t bound) {
    if (wrongKind(out)) return;
    std::size_t most = maxList;
    if (bound != 0 && bound < most) most = bound + 1;
    out += '[';
    for (std::size_t i = 0, n = pick(most + 1); i < n; ++i) {
      if (i) out += ',';
      space(out);
      write<E>(out, depth + 1);
    }
    out += ']';
  }

  template <class T>
  void write(std::string& out, int depth) {
    if constexpr (kIsOptional<T>) {
      if (chance(3)) {
        out += "null";
      } else {
        write<typename T::value_type>(out, depth);
      }
      return;
    } else {
      if (!std::is_same_v<T, Raw> && !std::is_same_v<T, Any> && hostile(25)) {
        out += "null";
        return;
      }
      if constexpr (std::is_same_v<T, std::string>) {
        if (!wrongKind(out)) string(out);
      } else if constexpr (std::is_same_v<T, bool>) {
        if (!wrongKind(out)) out += chance(2) ? "true" : "false";
      } else if constexpr (std::is_arithmetic_v<T>) {
        if (!wrongKind(out)) number<T>(out);
      } else if constexpr (std::is_same_v<T, Time>) {
        if (!wrongKind(out)) time(out);
      } else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, Any>) {
        anything(out, depth);
      } else if constexpr (kIsVector<T>) {
        list<typename T::value_type>(out, depth, 0);
      } else if constexpr (kIsMap<T>) {
        if (wrongKind(out)) return;
        out += '{';
        for (std::size_t i = 0, n = pick(3); i < n; ++i) {
          if (i) out += ',';
          string(out);
          out += ':';
          write<typename T::mapped_type>(out, depth + 1);
        }
        out += '}';
      } else {
        if (depth > 6) {
          out += "{}";
          return;
        }
        record<T>(out, depth,
                  std::make_index_sequence<std::tuple_size_v<decltype(Fields<T>::list)>>{});
      }
    }
  }

  std::mt19937 rng_;
};

}  // namespace qx::json::testing
