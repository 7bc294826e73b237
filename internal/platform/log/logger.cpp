#include "internal/platform/log/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/details/console_globals.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/core/quote.h"
#include "internal/platform/json/writer.h"

namespace qx::log {

namespace {

constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};

// Whether a text value must be quoted to read back as one value.
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u > '~' || c == '=' || c == '"') return true;
  }
  return false;
}

void appendTextValue(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::String:
      if (needsQuotes(f.text)) {
        appendQuoted(out, f.text, HighBytes::Escape);
      } else {
        out += f.text;
      }
      break;
    case Field::Kind::Int:
      json::appendInt(out, f.number);
      break;
    case Field::Kind::Bool:
      out += f.number ? "true" : "false";
      break;
  }
}

void appendJSONMember(std::string& out, const Field& f) {
  std::string prefix = ",";
  prefix += '"';
  prefix += f.key;
  prefix += "\":";
  if (f.kind == Field::Kind::String) {
    json::detail::appendPrefixedString(out, prefix, f.text);
    return;
  }
  out += prefix;
  if (f.kind == Field::Kind::Int) {
    json::appendInt(out, f.number);
  } else {
    out += f.number ? "true" : "false";
  }
}

// RFC 3339 in UTC with exactly three digits of milliseconds, so that lines
// line up and sort as text.
std::string stampOf(const Time& t) {
  const Time u = t.utc();
  std::string out;
  if (!appendRFC3339(out, Time::fromUnix(u.unixSeconds(), 0))) return "0000-01-01T00:00:00.000Z";
  const int ms = u.nanos() / 1000000;
  const char digits[] = {'.', static_cast<char>('0' + ms / 100),
                         static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
  out.insert(out.size() - 1, digits, sizeof digits);
  return out;
}

}  // namespace

std::string_view levelName(Level level) { return kLevels[static_cast<int>(level)]; }

bool parseLevel(std::string_view text, Level& out) {
  for (int i = 0; i < 4; ++i) {
    if (text == kLevels[i]) {
      out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

bool parseFormat(std::string_view text, Format& out) {
  if (text == "text") {
    out = Format::Text;
  } else if (text == "json") {
    out = Format::JSON;
  } else {
    return false;
  }
  return true;
}

std::string formatLine(Format format, const Time& time, Level level, std::string_view event,
                       std::span<const Field> fields) {
  std::string out;
  out.reserve(128);
  const std::string stamp = stampOf(time);
  if (format == Format::Text) {
    out += "time=";
    out += stamp;
    out += " level=";
    out += levelName(level);
    const Field e("event", event);
    out += " event=";
    appendTextValue(out, e);
    for (const Field& f : fields) {
      if (f.omitEmpty && f.text.empty()) continue;
      out += ' ';
      out += f.key;
      out += '=';
      appendTextValue(out, f);
    }
  } else {
    out += "{\"time\":\"";
    out += stamp;
    out += "\",\"level\":\"";
    out += levelName(level);
    out += '"';
    appendJSONMember(out, Field("event", event));
    for (const Field& f : fields) {
      if (!(f.omitEmpty && f.text.empty())) appendJSONMember(out, f);
    }
    out += '}';
  }
  out += '\n';
  return out;
}

namespace {

// The output: spdlog's plain stream sink over our own duplicate of the
// descriptor, formatting nothing (the line arrives whole).
class output {
 public:
  explicit output(int fd) : file_(::fdopen(::fcntl(fd, F_DUPFD_CLOEXEC, 3), "w")) {
    if (!file_) return;
    sink_ = std::make_unique<sinkType>(file_);
    sink_->set_pattern("%v");
  }
  ~output() {
    sink_.reset();
    if (file_) std::fclose(file_);
  }
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  void write(std::string_view line) {
    if (!sink_) return;
    // The line carries its newline; the pattern adds one of its own.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                                       spdlog::string_view_t(line.data(), line.size()));
    sink_->log(msg);
  }

 private:
  using sinkType = spdlog::sinks::stdout_sink_base<spdlog::details::console_nullmutex>;
  std::FILE* file_;
  std::unique_ptr<sinkType> sink_;
};

}  // namespace

struct Logger::state {
  explicit state(const Options& o) : format(o.format), now(o.now), out(o.fd) {}

  Time clock() const { return now ? now() : Time::now(); }

  // The writer thread: takes the whole queue at once and writes it outside
  // the lock, so callers only ever wait for a push_back.
  void writeLoop() {
    // An output whose reader has gone (a closed pipe) fails the write with
    // EPIPE on this thread instead of ending the process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::vector<std::string> batch;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty() || droppedUnreported > 0; });
      if (queue.empty() && droppedUnreported == 0 && stopping) break;
      batch.swap(queue);
      lock.unlock();
      for (const std::string& line : batch) out.write(line);
      lock.lock();
      done += batch.size();
      batch.clear();
      // Caught up with what was queued before: room again, so the count of
      // what was lost meanwhile goes out now.
      if (queue.empty() && droppedUnreported > 0) {
        const std::uint64_t n = droppedUnreported;
        droppedUnreported = 0;
        lock.unlock();
        out.write(
            formatLine(format, clock(), Level::Warn, "log_lines_dropped", {Field("count", n)}));
        lock.lock();
      }
      written.notify_all();
    }
    finished = true;
    written.notify_all();
  }

  const Format format;
  const std::function<Time()> now;
  output out;
  std::mutex mu;
  std::condition_variable wake, written;
  std::vector<std::string> queue;
  std::uint64_t queued = 0, done = 0;  // lines taken in and written, in total
  std::uint64_t dropped = 0, droppedUnreported = 0;
  bool stopping = false, finished = false;
};

Logger::Logger(Options options)
    : options_(std::move(options)), state_(std::make_shared<state>(options_)) {
  state_->queue.reserve(64);
  std::thread([s = state_] { s->writeLoop(); }).detach();
}

Logger::~Logger() {
  using namespace std::chrono_literals;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_one();
  // The thread holds the state; past the wait it finishes on its own, or
  // never, if the output never takes its lines.
  state_->written.wait_for(lock, 2s, [&] { return state_->finished; });
}

void Logger::log(Level level, std::string_view event, Fields fields) {
  if (!enabled(level)) return;
  push(level, event, fields, options_.capacity - std::min(options_.reserved, options_.capacity));
}

void Logger::logReserved(Level level, std::string_view event, Fields fields) {
  if (!enabled(level)) return;
  push(level, event, fields, options_.capacity);
}

void Logger::push(Level level, std::string_view event, Fields fields, std::size_t limit) {
  std::string line = formatLine(options_.format, state_->clock(), level, event, fields);
  state& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.queue.size() >= limit) {
      ++s.dropped;
      ++s.droppedUnreported;
      return;
    }
    s.queue.push_back(std::move(line));
    ++s.queued;
  }
  s.wake.notify_one();
}

std::uint64_t Logger::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

bool Logger::flush(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  const std::uint64_t target = state_->queued;
  return state_->written.wait_for(lock, wait, [&] { return state_->done >= target; });
}

}  // namespace qx::log
