// Logger: one line per event, written to a file descriptor by a thread of its
// own, so that whoever logs never waits for the output.
//
// A line is formatted on the caller's thread (time, level, event, then the
// fields in the order given) and put into a bounded queue. When the queue is
// full the line is dropped and counted; once the writer has caught up it
// writes one "log_lines_dropped" line with the count, and dropped() keeps the
// total for a metric. The last `reserved` places of the queue are kept for
// lines logged with logReserved, so that a rare line that matters (a part
// going down or coming back) is not the one lost to a flood of ordinary ones.
//
// Two formats: Text, logfmt-style `time=... level=info event=start key=value`
// with a value quoted (Go-style escapes) when it is empty or holds a space,
// '=', '"', a control byte or a byte above 0x7e; JSON, one object per line
// written with the JSON writer's escaping. time is RFC 3339 in UTC with
// three digits of milliseconds.
//
// Keys and event names are the caller's constants; values may be anything.
// Nothing here knows what is secret: callers never pass one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/core/time.h"

namespace qx::log {

enum class Level { Debug, Info, Warn, Error };
enum class Format { Text, JSON };

// "debug", "info", "warn", "error".
std::string_view levelName(Level level);
// parseLevel reads the names above, parseFormat "text" and "json"; both
// return false for anything else (another letter case included).
[[nodiscard]] bool parseLevel(std::string_view text, Level& out);
[[nodiscard]] bool parseFormat(std::string_view text, Format& out);

// One key=value of a line.
struct Field {
  enum class Kind { String, Int, Bool };
  Field(std::string_view k, std::string_view v) : key(k), kind(Kind::String), text(v) {}
  Field(std::string_view k, const char* v) : key(k), kind(Kind::String), text(v) {}
  Field(std::string_view k, const std::string& v) : key(k), kind(Kind::String), text(v) {}
  Field(std::string_view k, std::int64_t v) : key(k), kind(Kind::Int), number(v) {}
  Field(std::string_view k, int v) : key(k), kind(Kind::Int), number(v) {}
  Field(std::string_view k, std::uint64_t v)
      : key(k), kind(Kind::Int), number(static_cast<std::int64_t>(v)) {}
  Field(std::string_view k, bool v) : key(k), kind(Kind::Bool), number(v ? 1 : 0) {}

  std::string_view key;
  Kind kind;
  std::string_view text;
  std::int64_t number = 0;
  bool omitEmpty = false;  // an empty string leaves the field out
};

// A string field left out of the line when value is empty.
inline Field OmitEmpty(std::string_view key, std::string_view value) {
  Field f(key, value);
  f.omitEmpty = true;
  return f;
}

using Fields = std::initializer_list<Field>;

struct Options {
  Format format = Format::Text;
  Level level = Level::Info;  // lines below it are not written
  int fd = 2;                 // duplicated: the caller keeps its own
  std::size_t capacity = 4096;
  std::size_t reserved = 256;  // of capacity, for logReserved only
  std::function<Time()> now;   // absent: the system clock
};

// Formats one line, newline included, as the logger would write it.
std::string formatLine(Format format, const Time& time, Level level, std::string_view event,
                       std::span<const Field> fields);
inline std::string formatLine(Format format, const Time& time, Level level, std::string_view event,
                              Fields fields) {
  return formatLine(format, time, level, event,
                    std::span<const Field>(fields.begin(), fields.size()));
}

class Logger {
 public:
  explicit Logger(Options options);
  // Writes what is queued, waiting at most 2 s for the output, then stops the
  // writer.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] bool enabled(Level level) const { return level >= options_.level; }

  // Queues one line when level is enabled; drops it when the queue is full.
  void log(Level level, std::string_view event, Fields fields = {});
  // The same, with the reserved room of the queue open to it.
  void logReserved(Level level, std::string_view event, Fields fields = {});

  // Lines dropped so far.
  [[nodiscard]] std::uint64_t dropped() const;
  // Waits at most `wait` until every line queued before the call is
  // written; false when the output did not take them in time.
  bool flush(std::chrono::milliseconds wait);

 private:
  void push(Level level, std::string_view event, Fields fields, std::size_t limit);

  // The queue and the output, shared with the writer thread: when the output
  // blocks for good (a pipe nobody reads) the destructor leaves the thread
  // behind instead of waiting for it, and the thread keeps what it uses.
  struct state;
  const Options options_;
  std::shared_ptr<state> state_;
};

}  // namespace qx::log
