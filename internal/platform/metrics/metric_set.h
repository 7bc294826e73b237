// MetricSet: the metrics one program exposes, and their exposition in the
// Prometheus text format, version 0.0.4.
//
// The program owns one MetricSet and hands it to what it measures; there is
// no default set. Every series is registered before serving starts, with
// all its label values: a label set never grows with traffic, so the output
// stays bounded whatever clients send. Registration hands back the counter,
// gauge or histogram itself, which the caller keeps and updates without
// touching the MetricSet again (no lookup, no lock on the request path).
//
// Values that are read rather than counted (table sizes, process figures)
// are callbacks, called while the exposition is written.
//
// Names are constants of the program, not input: an invalid metric or label
// name, or a family registered again with another type, help, label names or
// bounds, is a bug and aborts the process at start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/metrics/counter.h"
#include "internal/platform/metrics/histogram.h"

namespace qx::metrics {

// The media type of write()'s output.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name, value;
};
using Labels = std::initializer_list<Label>;

// A callback's value; nullopt leaves the series out of this scrape (the
// figure could not be read).
using ValueFunc = std::function<std::optional<double>()>;

class MetricSet {
 public:
  MetricSet();
  ~MetricSet();
  MetricSet(const MetricSet&) = delete;
  MetricSet& operator=(const MetricSet&) = delete;

  // The series of family name with these label values, made on first
  // registration and handed back unchanged when registered again.
  Counter& counter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                       Labels labels = {});

  // Series whose value is read at each scrape. fn may be called from any
  // thread, one scrape at a time, and must stay callable while the set
  // can be written. Registering the same series twice is a bug.
  void gaugeFunc(std::string_view name, std::string_view help, Labels labels, ValueFunc fn);
  void counterFunc(std::string_view name, std::string_view help, Labels labels, ValueFunc fn);

  // Appends the exposition of every family, in the order of registration,
  // each series in its order of registration.
  void write(std::string& out) const;

  struct Family;

 private:
  Family& family(std::string_view name, std::string_view help, int type,
                 std::span<const double> bounds, Labels labels);

  mutable std::mutex mu_;  // registration and scrapes only
  std::vector<std::unique_ptr<Family>> families_;
};

// Where a label value read from traffic falls in a fixed label set: the
// index of value among names[from..], or the last index when it is none of
// them, the last name being the catch-all ("other"). A linear scan: label sets
// are a handful of names.
inline std::size_t labelIndex(std::span<const std::string_view> names, std::string_view value,
                              std::size_t from = 0) noexcept {
  for (std::size_t i = from; i + 1 < names.size(); ++i)
    if (names[i] == value) return i;
  return names.size() - 1;
}

// The exposition text of a number: integers without a fraction, others in
// the shortest form that reads back exactly, "+Inf", "-Inf" and "NaN".
void appendValue(std::string& out, double v);

}  // namespace qx::metrics
