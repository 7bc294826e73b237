// What the administration commands share: the run of one command (its
// options, output, log and store), and how results are printed.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorix-registry/args.h"
#include "internal/platform/json/json.h"
#include "internal/platform/logline/logline.h"
#include "internal/registry/codes.h"
#include "internal/registry/store.h"

namespace qx::registry::cli {

inline constexpr OptionSpec kDB{"db", false};
inline constexpr OptionSpec kJSON{"json", true};

// What a command works with: its options, its output, its log, and the
// store (absent for the commands that do not open one).
struct Run {
  Store* store;
  const Args& a;
  std::string& out;
  logline::Logger& log;
};

// An administrative change as its "audit" line: the row just written, and
// extra fields of the change.
inline void logAudit(logline::Logger& log, const AuditEvent& e,
                     std::initializer_list<logline::Field> extra = {}) {
  std::vector<logline::Field> fields = {
      {"actor", e.actor}, {"source", e.source}, {"action", e.action}, {"target", e.target}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  log.log(logline::Level::Info, "audit", fields);
}

// Text from outside made safe for a terminal.
inline std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

inline std::string timeText(const Time& t) {
  std::string s;
  appendRFC3339(s, t);
  return s;
}

template <class T>
inline Error printJSON(const T& v, std::string& out) {
  if (Error err = json::encode(v, out)) return err;
  out += '\n';
  return Error();
}

// Rows of cells printed in columns two spaces apart.
inline void table(const std::vector<std::vector<std::string>>& rows, std::string& out) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()));
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line.append(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
}

inline std::string labelled(std::string_view name, std::string_view id) {
  if (name.empty() && id.empty()) return "-";
  if (name.empty()) return printable(id);
  return printable(name) + " (" + printable(id) + ")";
}

// Why a store refused, in words for the operator.
inline std::string explain(const Error& err) {
  if (err == Error(codes::kDeviceNotFound)) return "no such device";
  if (err == Error(codes::kUnavailable)) return "the database is not available";
  return err.text();
}

}  // namespace qx::registry::cli
