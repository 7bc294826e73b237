// Reads an event line back into its fields, for tests: a text line as
// key=value pairs (bare or quoted values), a JSON line as one object whose
// members are strings or numbers. Values come back unescaped; numbers as
// their text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/platform/json/json.h"
#include "internal/platform/logline/logline.h"

namespace qx::logline::test {

using Fields = std::map<std::string, std::string, std::less<>>;

// Reads one quoted text value starting at line[i] == '"' (with the escapes
// of core/quote.h); i ends past it.
inline bool readQuoted(std::string_view line, size_t& i, std::string& out) {
  for (++i; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == line.size()) return false;
    switch (line[i]) {
      case '"':
      case '\\':
        out += line[i];
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {  // one byte, as two hex digits
        if (i + 2 >= line.size()) return false;
        out += static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// One line without its line feed. False when it does not parse, or holds a
// key twice.
inline bool parseLine(Format format, std::string_view line, Fields& out) {
  out.clear();
  if (format == Format::JSON) {
    std::map<std::string, json::Raw> raw;
    if (json::decode(line, raw, json::Mode::Exact)) return false;
    for (auto& [k, v] : raw) {
      std::string s;
      if (!v.text.empty() && v.text[0] == '"') {
        if (json::decode(v.text, s, json::Mode::Exact)) return false;
      } else if (v.text.empty() || (v.text[0] != '-' && (v.text[0] < '0' || v.text[0] > '9'))) {
        return false;  // only strings and numbers
      } else {
        s = v.text;
      }
      out.emplace(k, std::move(s));
    }
    return true;
  }
  size_t i = 0;
  while (i < line.size()) {
    const size_t eq = line.find('=', i);
    if (eq == std::string_view::npos || eq == i) return false;
    const std::string key(line.substr(i, eq - i));
    if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) return false;
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      if (!readQuoted(line, i, value)) return false;
    } else {
      const size_t end = std::min(line.find(' ', i), line.size());
      value = line.substr(i, end - i);
      if (value.empty() || value.find_first_of("\"=\\") != std::string::npos) return false;
      i = end;
    }
    if (!out.emplace(key, std::move(value)).second) return false;
    if (i < line.size()) {
      if (line[i] != ' ' || i + 1 == line.size()) return false;
      ++i;
    }
  }
  return !out.empty();
}

// Whether every line of text (each ended by a line feed) parses and carries
// a time in RFC 3339 UTC, a known level and an event; why receives the first
// offending line.
inline bool everyLineIsAnEvent(Format format, std::string_view text, std::string& why) {
  if (!text.empty() && text.back() != '\n') {
    why = "unfinished line";
    return false;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    Fields f;
    Time t;
    Level level;
    if (!parseLine(format, line, f) || !f.contains("event") || f["event"].empty() ||
        !parseRFC3339(f["time"], t) || t.offsetSeconds() != 0 || !f["time"].ends_with("Z") ||
        !parseLevel(f["level"], level)) {
      why = std::string(line);
      return false;
    }
  }
  return true;
}

}  // namespace qx::logline::test
