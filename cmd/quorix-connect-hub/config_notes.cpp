#include "cmd/quorix-connect-hub/config_notes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>

#include "internal/platform/core/ascii.h"
#include "internal/platform/json/json.h"

namespace qx::hub {
namespace {

// What a key's value must be, where its type alone does not say it, and the
// keys whose values are never shown.
struct KeyRule {
  std::string_view key;
  std::string_view expect;  // empty: from the field's type
  bool secret;
};
constexpr std::array kRules = {
    KeyRule{"registry_key", "", true},
    KeyRule{"gateway_key", "", true},
    KeyRule{"registry_connections", "an integer from 1 to 64", false},
    KeyRule{"session_capacity", "an integer from 1 to 16777216", false},
    KeyRule{"rate_window_capacity", "an integer from 1 to 16777216", false},
    // A Redis URL may carry a password.
    KeyRule{"session_store", "a redis:// or unix:// URL", true},
    KeyRule{"log", "\"text\" or \"json\"", false},
    KeyRule{"log_level", "one of \"debug\", \"info\", \"warn\", \"error\"", false},
};

const KeyRule* ruleOf(std::string_view key) {
  for (const KeyRule& r : kRules)
    if (r.key == key) return &r;
  return nullptr;
}

// A value shown in a note is cut to this many bytes.
constexpr std::size_t kShownBytes = 40;

template <class M>
constexpr std::string_view typeExpectation() {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
    return "a text";
  } else {
    static_assert(std::is_same_v<M, std::optional<std::int64_t>>, "describe the new type here");
    return "an integer";
  }
}

// Calls visit(key, expectation, matches-a-raw-key) for every field, in the
// table's order, until it returns true.
template <class Visit>
bool forEachField(Visit&& visit) {
  return std::apply(
      [&](const auto&... f) {
        return (visit(f.key,
                      typeExpectation<std::remove_cvref_t<decltype(DeviceConfig{}.*f.member)>>(),
                      f) ||
                ...);
      },
      json::Fields<DeviceConfig>::list);
}

// The field a key of the file reads into, by the reader's rules: the exact
// name, else the name in any letter case.
std::string_view fieldOf(std::string_view written) {
  std::string_view exact, folded;
  forEachField([&](std::string_view key, std::string_view, const auto&) {
    if (key == written) exact = key;
    if (folded.empty() && equalFold(key, written)) folded = key;
    return !exact.empty();
  });
  return exact.empty() ? folded : exact;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = asciiLower(a[i - 1]) == asciiLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string_view expectation(std::string_view key) {
  if (const KeyRule* r = ruleOf(key); r && !r->expect.empty()) return r->expect;
  std::string_view found = "a text";
  forEachField([&](std::string_view k, std::string_view expect, const auto&) {
    if (k == key) found = expect;
    return k == key;
  });
  return found;
}

std::string shownValue(std::string_view key, std::string_view json) {
  if (const KeyRule* r = ruleOf(key); r && r->secret) return {};
  if (json.size() <= kShownBytes) return std::string(json);
  return std::string(json.substr(0, kShownBytes)) + "...";
}

std::string nearestKey(std::string_view key) {
  std::string best;
  std::size_t bestDistance = SIZE_MAX;
  forEachField([&](std::string_view k, std::string_view, const auto&) {
    const std::size_t d = editDistance(key, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(k);
    }
    return false;
  });
  // Close means a slip of the keyboard, not another word.
  const std::size_t close = std::max<std::size_t>(2, key.size() / 4);
  return bestDistance <= close ? best : std::string();
}

void noteUnknownKeys(const RawKeys& keys, std::vector<ConfigNote>& notes) {
  for (const auto& [written, value] : keys) {
    if (!fieldOf(written).empty()) continue;
    // An empty name is shown as its JSON text, so the note still names it.
    const std::string name = written.empty() ? std::string("\"\"")
                             : written.size() <= kShownBytes
                                 ? written
                                 : written.substr(0, kShownBytes) + "...";
    std::string text = name + ": unknown key, ignored";
    if (std::string near = nearestKey(written); !near.empty())
      text += "; did you mean " + near + "?";
    notes.push_back({false, name, std::move(text)});
  }
}

bool noteWrongType(const RawKeys& keys, std::vector<ConfigNote>& notes) {
  for (const auto& entry : keys) {
    // Named, not bound: a lambda below reads the value.
    const std::string& written = entry.first;
    const json::Raw& value = entry.second;
    const std::string_view key = fieldOf(written);
    if (key.empty()) continue;
    const bool wrong = forEachField([&](std::string_view k, std::string_view, const auto& f) {
      if (k != key) return false;
      std::remove_cvref_t<decltype(DeviceConfig{}.*f.member)> v{};
      return !json::decode(value.text, v, json::Mode::Lenient).ok();
    });
    if (!wrong) continue;
    std::string text = std::string(key) + ": must be " + std::string(expectation(key));
    if (std::string shown = shownValue(key, value.text); !shown.empty()) text += ", got " + shown;
    notes.push_back({true, std::string(key), std::move(text)});
    return true;
  }
  return false;
}

}  // namespace qx::hub
