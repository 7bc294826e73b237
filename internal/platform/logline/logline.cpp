/*
 * Writes each event on the caller's own thread: a level check, then formatting by the queued
 * logger's formatter, then one call of the sink with the finished line.
 */
#include "internal/platform/logline/logline.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx::logline {
namespace {

std::string formatLine(Format format, const Time& at, Level level, std::string_view event,
                       std::span<const Field> fields) {
  // One format for every program's lines: the queued logger's.
  std::vector<log::Field> converted;
  converted.reserve(fields.size());
  for (const Field& f : fields) {
    // The constructors set number only together with std::to_string text, so stoll reads the count
    // back. The other branch keeps a view into fields, which outlives this call.
    if (f.number) {
      converted.emplace_back(f.key, static_cast<std::int64_t>(std::stoll(f.value)));
    } else {
      converted.emplace_back(f.key, std::string_view(f.value));
    }
  }
  return log::formatLine(format, at, level, event, converted);
}

}  // namespace

Logger::Logger(Format format, Level level, std::function<void(std::string_view)> write,
               std::function<Time()> now)
    : format_(format), min_(level), write_(std::move(write)), now_(std::move(now)) {}

void Logger::log(Level level, std::string_view event, std::span<const Field> fields) {
  if (!enabled(level)) return;
  const std::string line = formatLine(format_, now_ ? now_() : Time::now(), level, event, fields);
  // Formatting is done before the lock, so only sink calls wait for each other. The sink must not
  // log through the same Logger: mu_ is not recursive.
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
