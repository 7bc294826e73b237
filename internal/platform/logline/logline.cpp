#include "internal/platform/logline/logline.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "internal/platform/json/json.h"

namespace qx::logline {
namespace {

constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error"};

// A value that reads back unquoted: no space, quote, equals sign, backslash
// or control byte, and not empty.
bool bare(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '=' || c == '\\') return false;
  }
  return true;
}

// Text values use JSON's short escapes for the characters that would end or
// split a value, and \u00XX for the other control bytes.
void appendQuoted(std::string& out, std::string_view v) {
  static constexpr std::pair<char, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    const auto* e = std::find_if(std::begin(kShort), std::end(kShort),
                                 [ch](const auto& p) { return p.first == ch; });
    if (e != std::end(kShort)) {
      out += e->second;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += '"';
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  if (bare(value)) {
    out += value;
  } else {
    appendQuoted(out, value);
  }
}

// JSON strings go through the project's writer, which also mends invalid
// UTF-8, so every line is valid JSON.
void appendJSON(std::string& out, std::string_view key, std::string_view value, bool number) {
  out += ',';
  json::appendString(out, key);
  out += ':';
  if (number) {
    out += value;
  } else {
    json::appendString(out, value);
  }
}

}  // namespace

bool parseFormat(std::string_view name, Format& out) {
  if (name == "text") {
    out = Format::Text;
  } else if (name == "json") {
    out = Format::JSON;
  } else {
    return false;
  }
  return true;
}

bool parseLevel(std::string_view name, Level& out) {
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (name == kLevelNames[i]) {
      out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

std::string_view levelName(Level level) { return kLevelNames[static_cast<size_t>(level)]; }

std::string formatLine(Format format, const Time& at, Level level, std::string_view event,
                       std::span<const Field> fields) {
  std::string time;
  if (!appendRFC3339(time, at.utc())) time = "0001-01-01T00:00:00Z";
  std::string out;
  out.reserve(96);
  if (format == Format::Text) {
    out += "time=";
    out += time;
    appendText(out, "level", levelName(level));
    appendText(out, "event", event);
    for (const Field& f : fields) appendText(out, f.key, f.value);
  } else {
    out += "{\"time\":";
    json::appendString(out, time);
    appendJSON(out, "level", levelName(level), false);
    appendJSON(out, "event", event, false);
    for (const Field& f : fields) appendJSON(out, f.key, f.value, f.number);
    out += '}';
  }
  out += '\n';
  return out;
}

Logger::Logger(Format format, Level level, std::function<void(std::string_view)> write,
               std::function<Time()> now)
    : format_(format), min_(level), write_(std::move(write)), now_(std::move(now)) {}

void Logger::log(Level level, std::string_view event, std::span<const Field> fields) {
  if (!enabled(level)) return;
  const std::string line = formatLine(format_, now_ ? now_() : Time::now(), level, event, fields);
  std::lock_guard lock(mu_);
  write_(line);
}

std::function<void(std::string_view)> stderrSink() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace qx::logline
