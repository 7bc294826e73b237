// Event lines for a program's standard error: one line per event, each with
// the time (RFC 3339, UTC), a level and the event's name, then the event's
// own fields, in one of two formats:
//
//   text  time=2026-01-02T03:04:05.678Z level=info event=listening addr=127.0.0.1:9090
//   json  {"time":"2026-01-02T03:04:05.678Z","level":"info","event":"listening","addr":"..."}
//
// The lines are formatted by log::formatLine (log/logger.h), so the hub's
// and the registry's lines are alike: a text value is quoted, with escapes,
// when it is empty or holds anything but plain printable bytes, so every line
// reads back as key=value pairs and no value can start a line of its own. A
// JSON value is a string or, for counts, a number.
//
// Lines are written synchronously, whole, one at a time: for a low volume of
// lines (a service's start, stop, warnings and audit events), where a queue
// and a thread would cost more than they save. Callers never pass secrets:
// the logger writes what it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/core/time.h"
#include "internal/platform/log/logger.h"

namespace qx::logline {

// The formats, the levels and the lines themselves are the queued logger's
// (log/logger.h): every program writes the same lines.
using log::Format;
using log::Level;
using log::levelName;
using log::parseFormat;
using log::parseLevel;

// One field of an event: a text, or a count (a JSON number).
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, int64_t v) : key(k), value(std::to_string(v)), number(true) {}
  Field(std::string_view k, int v) : Field(k, int64_t{v}) {}

  std::string_view key;  // a constant word of the caller's: [a-z_]+
  std::string value;
  bool number = false;
};

// (The line of one event is log::formatLine's.)

class Logger {
 public:
  // write receives each whole line; it is called under the logger's lock.
  Logger(Format format, Level level, std::function<void(std::string_view)> write,
         std::function<Time()> now = {});

  // Whether a line at this level is written.
  bool enabled(Level level) const { return level >= min_; }
  void log(Level level, std::string_view event, std::span<const Field> fields);
  void log(Level level, std::string_view event, std::initializer_list<Field> fields = {}) {
    log(level, event, std::span<const Field>(fields.begin(), fields.size()));
  }
  void debug(std::string_view event, std::initializer_list<Field> fields = {}) {
    log(Level::Debug, event, fields);
  }
  void info(std::string_view event, std::initializer_list<Field> fields = {}) {
    log(Level::Info, event, fields);
  }
  void warn(std::string_view event, std::initializer_list<Field> fields = {}) {
    log(Level::Warn, event, fields);
  }
  void error(std::string_view event, std::initializer_list<Field> fields = {}) {
    log(Level::Error, event, fields);
  }

 private:
  const Format format_;
  const Level min_;
  std::function<void(std::string_view)> write_;
  std::function<Time()> now_;
  std::mutex mu_;  // one whole line at a time
};

// A sink writing each line to standard error in one call.
std::function<void(std::string_view)> stderrSink();

}  // namespace qx::logline
