// Field tables: each record is described once, by a list of fields (JSON key,
// member, omission rule). The writer and both readers are generic over these
// tables, so a record's JSON form lives in exactly one place:
//
//   struct Challenge { std::string Purpose, DeviceID, Nonce; qx::Time Expires; };
//   template <> struct qx::json::Fields<Challenge> {
//     static constexpr auto list = std::tuple{
//         field("purpose", &Challenge::Purpose),
//         field("device_id", &Challenge::DeviceID),
//         field("nonce", &Challenge::Nonce),
//         field("expires", &Challenge::Expires)};
//   };
//
// Member types the writer and readers understand:
//   std::string, bool, int32_t, int64_t, uint32_t, uint64_t, double, qx::Time,
//   std::optional<V>               absent vs present (absent is written null),
//   std::optional<std::vector<V>>  a list: absent (null) vs present ([] or more),
//   std::vector<V>                 a list that is always present,
//   std::map<std::string, V>       keys written in ascending byte order,
//   any record with a Fields<> table, Raw and Any (below).
//
// A list member may carry a bound on its length, checked while reading:
//     field("miners", &Telemetry::Miners).atMost(65536)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

namespace qx::json {

// When the writer leaves a member out altogether.
enum class Omit {
  Never,   // always written (absent optionals and lists as null)
  Empty,   // text: left out when empty
  False,   // boolean: left out when false
  Zero,    // integer: left out when 0
  Absent,  // optional: left out when absent
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Omit omit;
  // A list member holding more entries than this fails to read as soon as
  // the entry past the bound begins; 0 means no bound of its own.
  std::size_t maxItems = 0;

  constexpr Field atMost(std::size_t n) const {
    Field f = *this;
    f.maxItems = n;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Omit omit = Omit::Never) {
  return Field<T, M>{key, member, omit, 0};
}

// Specialise for every record: static constexpr auto list = std::tuple{field(...), ...};
template <class T>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::list;
};

// The exact JSON text of one value, kept as it was read (empty when the key
// was absent). Written back verbatim.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Reads one value of any kind, checking it is well formed, and discards it.
// Written as null.
struct Any {
  friend bool operator==(const Any&, const Any&) = default;
};

}  // namespace qx::json
