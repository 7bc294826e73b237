// Rewrite<T>: reads JSON text as a T and writes it again in one pass, for a
// relay that hands a record on in the writer's form without ever holding all
// of it. The bytes written, and whether reading or writing fails, are exactly
// those of decode() into a T followed by encode() of that T.
//
// T is a record with exactly one member that is a list of records (a sample
// and its miners). That list's entries are read into a scratch record and
// written one at a time; the record's other members are read into `fields`
// and written once the record has been read, since the text may carry them
// after the list, or more than once. The memory a rewrite takes beyond its
// input is the text it writes plus one entry; the budget covers both.
//
//   struct Input { std::string DeviceID; json::Rewrite<Telemetry> Sample; };
//   json::Rewritten<Telemetry> r;
//   Input in{id, {body, json::Mode::Strict, budget, &r}};
//   Error err = json::encode(in, out);  // r.readError first: the body did not read
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/large_buffer.h"
#include "internal/platform/json/json.h"

namespace qx::json {

// What a rewrite learned besides the text it wrote.
template <class T>
struct Rewritten {
  // Every member as read, except the streamed list, which stays as T's zero
  // value has it.
  T fields{};
  // Entries of the streamed list written, and whether it was present (an
  // array rather than null or missing).
  std::size_t entries = 0;
  bool listPresent = false;
  // Set when the text does not read as a T. Writing then fails too.
  Error readError;
};

template <class T>
struct Rewrite {
  std::string_view text;
  Mode mode = Mode::Strict;
  // Bytes of memory the decoded members and the written text may take.
  std::size_t budget = 0;
  Rewritten<T>* result = nullptr;

  // The writer's hook: appends the rewritten text to out. On failure out may
  // hold part of it (encode() cuts it off) and error names the failure.
  bool writeJSON(std::string& out, const char*& error) const;
};

namespace detail {

inline constexpr const char* kUnreadable = "json: the text to rewrite does not read";

template <class M>
struct ListOfRecords : std::false_type {};
template <class E, class A>
struct ListOfRecords<std::vector<E, A>> : std::bool_constant<Record<E>> {};
template <class E, class A>
struct ListOfRecords<std::optional<std::vector<E, A>>> : std::bool_constant<Record<E>> {};

template <class M>
struct ListEntry;
template <class E, class A>
struct ListEntry<std::vector<E, A>> {
  using type = E;
};
template <class E, class A>
struct ListEntry<std::optional<std::vector<E, A>>> {
  using type = E;
};

// The index of T's one list-of-records member.
template <class T>
constexpr std::size_t streamedIndex() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = sizeof...(I), count = 0;
    ((ListOfRecords<MemberOf<T, I>>::value ? (found = I, ++count) : 0), ...);
    return count == 1 ? found : sizeof...(I);
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

template <class T, std::size_t... I>
bool writeFieldRange(WriteState& w, const T& rec, bool& first, std::index_sequence<I...>) {
  return (writeField<T, I>(w, rec, first) && ...);
}

template <class T>
class Rewriter {
 public:
  static constexpr std::size_t kS = streamedIndex<T>();
  static_assert(kS < kFieldCount<T>,
                "Rewrite<T> needs exactly one member that is a list of records");
  using List = MemberOf<T, kS>;
  using Entry = typename ListEntry<List>::type;

  Rewriter(Reader& r, WriteState& w, Rewritten<T>& res) : r_(r), w_(w), res_(res) {}

  // Reads the whole record, writing the list's entries at the end of out
  // while writing has not failed. False when the text does not read.
  bool read() {
    mark_ = list_ = w_.out.size();
    return readRecordBody();
  }

  // The record has been read: its other members go around the list text.
  // False when writing fails (w.error says why).
  bool finish();

 private:
  bool readRecordBody() {
    return readMembers<T>(r_, [this](std::size_t i) {
      if (i != kS)
        return readFieldAt(r_, res_.fields, i, std::make_index_sequence<kFieldCount<T>>{});
      const std::string_view outer = r_.field;
      r_.field = kField<T, kS>.key;
      const bool ok = readList();
      r_.field = outer;
      return ok;
    });
  }

  // One occurrence of the list: it replaces what an earlier one wrote.
  bool readList() {
    std::string& out = w_.out;
    if (!headWritten_) writeHead();
    r_.refund(out.size() - list_);
    out.resize(list_);
    res_.entries = 0;
    res_.listPresent = false;
    const char c = r_.peek();
    if (c == 'n') return r_.readNull();
    if (c != '[') return r_.wrongKind("list");
    bool empty;
    if (!r_.open(']', empty)) return false;
    res_.listPresent = true;
    if (writing()) {
      out += '[';
      if (!r_.charge(1)) return false;
    }
    if (!empty && !readEntries()) return false;
    if (writing()) {
      out += ']';
      if (!r_.charge(1)) return false;
    }
    return true;
  }

  bool readEntries() {
    constexpr std::size_t kMax = kField<T, kS>.maxItems;
    bool more;
    do {
      if (!r_.beginEntry(res_.entries, kMax)) return false;
      ++res_.entries;
      {
        Entry e{};
        // The entry's own memory is freed with it: only what is written of
        // it stays charged.
        const std::size_t left = r_.budgetLeft();
        if (!readValue(r_, e)) return false;
        r_.setBudgetLeft(left);
        if (writing()) {
          std::string& out = w_.out;
          const std::size_t before = out.size();
          if (res_.entries > 1) out += ',';
          if (!writeValue(w_, e)) {
            out.resize(before);  // keep reading: a read failure still wins
          } else if (!r_.charge(out.size() - before)) {
            return false;
          }
        }
      }
      if (!r_.next(']', more)) return false;
    } while (more);
    r_.close();
    return true;
  }

  bool writing() const { return w_.error == nullptr; }

  // Where the list first begins, the record's head is written from the
  // members read so far: "{", the members before the list, the list's key.
  // Those members usually come first and once, and finish() then finds the
  // head as it should be; otherwise it writes it again. (Inserting the head
  // in front of the list at the end would move the whole list text.)
  void writeHead() {
    headWritten_ = true;
    std::string& out = w_.out;
    out += '{';
    WriteState hw{out};
    bool first = true;
    if (!writeFieldRange(hw, res_.fields, first, std::make_index_sequence<kS>{})) {
      out.resize(mark_);  // finish() writes the head, or meets the failure again
      return;
    }
    constexpr auto& key = KeyText<T, kS>::kText;
    out.append(key.data() + (first ? 1 : 0), key.size() - (first ? 1 : 0));
    list_ = out.size();
  }

  template <std::size_t... I>
  static constexpr auto tail(std::index_sequence<I...>) {
    return std::index_sequence<(kS + 1 + I)...>{};
  }

  Reader& r_;
  WriteState& w_;
  Rewritten<T>& res_;
  std::size_t mark_ = 0;  // where the record's text begins in out
  std::size_t list_ = 0;  // where the list's text begins, after the head
  bool headWritten_ = false;
};

template <class T>
bool Rewriter<T>::finish() {
  std::string& out = w_.out;
  if (!res_.listPresent) {
    out.resize(list_);
    if constexpr (IsOptional<List>::value) {
      out += "null";
    } else {
      out += "[]";  // a list that is always present reads null as empty
    }
  }
  constexpr auto f = kField<T, kS>;
  const bool omit =
      (f.omit == Omit::Empty && res_.entries == 0) || (f.omit == Omit::Absent && !res_.listPresent);
  if (omit) out.resize(list_);
  std::string head(1, '{');
  WriteState hw{head};
  bool first = true;
  if (!writeFieldRange(hw, res_.fields, first, std::make_index_sequence<kS>{})) {
    w_.error = hw.error;
    return false;
  }
  if (!omit) {
    constexpr auto& key = KeyText<T, kS>::kText;
    head.append(key.data() + (first ? 1 : 0), key.size() - (first ? 1 : 0));
    first = false;
  }
  // The head written where the list began stays when it is this one.
  if (std::string_view(out).substr(mark_, list_ - mark_) != head)
    out.replace(mark_, list_ - mark_, head);
  if (!writeFieldRange(w_, res_.fields, first,
                       tail(std::make_index_sequence<kFieldCount<T> - kS - 1>{})))
    return false;
  out += '}';
  return true;
}

}  // namespace detail

template <class T>
bool Rewrite<T>::writeJSON(std::string& out, const char*& error) const {
  static_assert(detail::plainKey(detail::kField<T, detail::Rewriter<T>::kS>.key));
  *result = Rewritten<T>{};
  detail::Reader r(text, mode, budget);
  detail::WriteState w{out};
  if (out.capacity() - out.size() < text.size()) reserveLarge(out, out.size() + text.size() + 256);
  detail::Rewriter<T> rw(r, w, *result);
  bool read = false;
  if (r.peek() == '\0' && r.atEnd()) {
    r.syntaxError();
  } else if (rw.read()) {
    r.peek();
    read = r.atEnd() || r.trailingData();
  }
  if (!read) {
    result->readError = Error(r.takeError());
    error = detail::kUnreadable;
    return false;
  }
  if (w.error == nullptr && rw.finish()) return true;
  error = w.error;
  return false;
}

}  // namespace qx::json
