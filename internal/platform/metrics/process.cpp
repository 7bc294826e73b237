/*
 * Reads figures about the running process from /proc and system calls and offers them as callback
 * series. addProcessMetrics() registers them: CPU time, memory and descriptor figures are read
 * anew at each scrape, while the start time is worked out once at registration. A figure that
 * cannot be read becomes nullopt, so its series is left out instead of showing a false zero.
 * parseProcessStat() takes the text, tick rate and page size as arguments and so does not depend
 * on the running system.
 */
#include "internal/platform/metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace qx::metrics {

namespace {

// The first bytes of a small /proc file; /proc files are read in one go.
std::optional<std::string> readSmall(const char* path) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may start meanwhile.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // Zero bytes mean the end of the file; only a negative result is an error.
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // Past 1 MiB the read fails as a whole, so callers do not parse cut text.
    if (out.size() > (1 << 20)) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

bool parseNumber(std::string_view s, double& out) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole word must be digits: "12a", "-1" and an empty word all fail and leave out unchanged.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = static_cast<double>(v);
  return true;
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<double> bootTime() {
  const auto text = readSmall("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a line feed nl is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("btime ")) continue;
    double v = 0;
    if (parseNumber(line.substr(6), v)) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

double ticksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }
double pageBytes() { return static_cast<double>(::sysconf(_SC_PAGESIZE)); }

std::optional<ProcessStat> selfStat() {
  const auto text = readSmall("/proc/self/stat");
  if (!text) return std::nullopt;
  return parseProcessStat(*text, ticksPerSecond(), pageBytes());
}

// Open descriptors, not counting the one that lists them.
std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The listing includes the descriptor opendir() itself holds, which must not be counted.
  const int own = ::dirfd(dir);
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    int fd = -1;
    const std::string_view name(e->d_name);
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd != own) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text, double ticks, double page) {
  // "pid (comm) state ppid ...": the command name ends at the last ")".
  const auto close = text.rfind(')');
  // ticks is a divisor below, so zero or a failed sysconf (-1) is refused here.
  if (close == std::string_view::npos || ticks <= 0) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields counted from 3 (state), the first after the name.
  double utime = 0, stime = 0, start = 0, rss = 0;
  // The pid and the name are fields 1 and 2; the increment in the switch makes the first word
  // after them field 3.
  int field = 2;
  bool ok[4] = {};
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = rest.find_first_of(" \n");
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    switch (++field) {
      case 14:
        ok[0] = parseNumber(word, utime);
        break;
      case 15:
        ok[1] = parseNumber(word, stime);
        break;
      case 22:
        ok[2] = parseNumber(word, start);
        break;
      case 24:
        ok[3] = parseNumber(word, rss);
        break;
      default:
        break;
    }
    if (field == 24) break;
  }
  // A line that ends early leaves some flags false, so a partial result is never returned.
  if (!(ok[0] && ok[1] && ok[2] && ok[3])) return std::nullopt;
  // With 250 user and 50 system ticks at 100 per second this gives 3 CPU seconds. rss counts
  // pages, and start stays in ticks since boot.
  return ProcessStat{(utime + stime) / ticks, rss * page, start};
}

void addProcessMetrics(MetricSet& set) {
  set.counterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                  {}, []() -> std::optional<double> {
                    if (const auto s = selfStat()) return s->cpuSeconds;
                    return std::nullopt;
                  });
  set.gaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                []() -> std::optional<double> {
                  if (const auto s = selfStat()) return s->residentBytes;
                  return std::nullopt;
                });
  set.gaugeFunc("process_open_fds", "Number of open file descriptors.", {}, openFds);
  set.gaugeFunc("process_max_fds", "Maximum number of open file descriptors.", {},
                []() -> std::optional<double> {
                  rlimit lim{};
                  // An unlimited count has no number to show, so it is left out like a failed
                  // call.
                  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
                    return std::nullopt;
                  return static_cast<double>(lim.rlim_cur);
                });
  std::optional<double> started;
  if (const auto boot = bootTime()) {
    // Boot time 1000 and 500 ticks at 100 per second give 1005. The division is sound because
    // selfStat() yields nothing when the tick rate is not positive.
    if (const auto s = selfStat()) started = *boot + s->startTicks / ticksPerSecond();
  }
  // The callback holds its own copy of started, which outlives this call.
  set.gaugeFunc("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", {},
                [started] { return started; });
}

}  // namespace qx::metrics
