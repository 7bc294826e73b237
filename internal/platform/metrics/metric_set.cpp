/*
 * Registers metric families with their series and renders them as text, all under one mutex.
 * Registration goes through family(), which checks the arguments and finds or creates the family,
 * then through seriesOf() or addFunc(), which look a series up by its rendered label string.
 * Families, counters, gauges and histograms live behind unique_ptr, so references handed out stay
 * valid while the vectors grow. write() walks the same vectors and picks the output form by what
 * each series holds.
 */
#include "internal/platform/metrics/metric_set.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace qx::metrics {

namespace {

// The values index kTypeNames, so both must keep the same order.
enum Type { kCounter, kGauge, kHistogram };

constexpr std::string_view kTypeNames[] = {"counter", "gauge", "histogram"};

[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  // The precision bounds the print because a string_view need not end in a null byte.
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// Metric names are checked with colon true and label names with colon false, so a:b can name a
// metric but not a label. A digit is refused only in first place.
bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!nameChar(s[i], i == 0, colon)) return false;
  return true;
}

// HELP text escapes backslash and line feed; label values also the quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (const char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // Below 2^53 in magnitude a whole double converts to int64 exactly. Larger ones, such as 1e21,
    // take the branch below, since the cast could overflow.
    appendInt(out, static_cast<std::int64_t>(v));
  } else {
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

struct Series {
  std::string labels;  // rendered: name="value",...
  // What is held here, not the family's type, tells write() how to get the value: a ValueFunc may
  // sit in a counter family or a gauge family.
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               ValueFunc>
      source;
};

struct MetricSet::Family {
  std::string name, help;
  // A Type value, stored as int because Type is local to this source file while family() is
  // declared in the header.
  int type;
  std::vector<std::string> labelNames;
  std::vector<double> bounds;
  std::vector<Series> series;
};

// Constructor and destructor are defined here because destroying the unique_ptr elements of
// families_ needs the complete Family.
MetricSet::MetricSet() = default;
MetricSet::~MetricSet() = default;

// Finds the family or appends a new one; the caller must hold mu_. The arguments are checked
// before the lookup, so a bad name or bound aborts even when a family of that name exists.
MetricSet::Family& MetricSet::family(std::string_view name, std::string_view help, int type,
                                     std::span<const double> bounds, Labels labels) {
  if (!validName(name, true)) misuse("invalid metric name", name);
  std::vector<std::string> labelNames;
  for (const Label& l : labels) {
    // A histogram may not carry its own "le" because writeHistogram() adds that label to each
    // bucket line. Counters and gauges may use it.
    if (!validName(l.name, false) || l.name.starts_with("__") ||
        (type == kHistogram && l.name == "le"))
      misuse("invalid label name", l.name);
    for (const auto& seen : labelNames)
      if (seen == l.name) misuse("repeated label name", l.name);
    labelNames.emplace_back(l.name);
  }
  if (type == kHistogram) {
    if (bounds.empty()) misuse("histogram without buckets", name);
    for (std::size_t i = 0; i < bounds.size(); ++i)
      if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1]))
        misuse("histogram bounds must ascend and be finite", name);
  }
  for (auto& f : families_) {
    if (f->name != name) continue;
    // Label names are compared in order, so registering {a, b} and later {b, a} aborts. For
    // counters and gauges both bounds lists are empty and compare equal.
    if (f->type != type || f->help != help || f->labelNames != labelNames ||
        !std::equal(f->bounds.begin(), f->bounds.end(), bounds.begin(), bounds.end()))
      misuse("family registered again differently", name);
    return *f;
  }
  auto f = std::make_unique<Family>();
  f->name = name;
  f->help = help;
  f->type = type;
  f->labelNames = std::move(labelNames);
  f->bounds.assign(bounds.begin(), bounds.end());
  families_.push_back(std::move(f));
  return *families_.back();
}

namespace {

std::string renderLabels(Labels labels) {
  std::string out;
  for (const Label& l : labels) {
    if (!out.empty()) out.push_back(',');
    out.append(l.name);
    out += "=\"";
    appendEscaped(out, l.value, true);
    out.push_back('"');
  }
  return out;
}

Series* findSeries(std::vector<Series>& all, const std::string& labels) {
  for (auto& s : all)
    if (s.labels == labels) return &s;
  return nullptr;
}

// The series of f with these labels, made by make() when it is new.
template <class T, class Make>
T& seriesOf(MetricSet::Family& f, std::string_view name, Labels labels, Make make) {
  std::string rendered = renderLabels(labels);
  if (Series* s = findSeries(f.series, rendered)) {
    // The family check cannot catch this case: a series made by gaugeFunc() and one asked for by
    // gauge() share the type kGauge, but the first holds a ValueFunc and no Gauge to hand back.
    if (auto* existing = std::get_if<std::unique_ptr<T>>(&s->source)) return **existing;
    misuse("series registered again differently", name);
  }
  std::unique_ptr<T> made = make();
  // Taken before the pointer is moved into the vector; the object itself does not move.
  T& ref = *made;
  f.series.push_back(Series{std::move(rendered), std::move(made)});
  return ref;
}

}  // namespace

Counter& MetricSet::counter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  return seriesOf<Counter>(family(name, help, kCounter, {}, labels), name, labels,
                           [] { return std::make_unique<Counter>(); });
}

Gauge& MetricSet::gauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  return seriesOf<Gauge>(family(name, help, kGauge, {}, labels), name, labels,
                         [] { return std::make_unique<Gauge>(); });
}

Histogram& MetricSet::histogram(std::string_view name, std::string_view help,
                                std::span<const double> bounds, Labels labels) {
  std::lock_guard lock(mu_);
  return seriesOf<Histogram>(family(name, help, kHistogram, bounds, labels), name, labels,
                             [&] { return std::make_unique<Histogram>(bounds); });
}

namespace {

void addFunc(MetricSet::Family& f, std::string_view name, Labels labels, ValueFunc fn) {
  std::string rendered = renderLabels(labels);
  // Unlike seriesOf(), a repeat aborts whatever the existing series holds, since two callbacks
  // cannot stand for one series.
  if (findSeries(f.series, rendered)) misuse("series registered twice", name);
  f.series.push_back(Series{std::move(rendered), std::move(fn)});
}

}  // namespace

void MetricSet::gaugeFunc(std::string_view name, std::string_view help, Labels labels,
                          ValueFunc fn) {
  std::lock_guard lock(mu_);
  addFunc(family(name, help, kGauge, {}, labels), name, labels, std::move(fn));
}

void MetricSet::counterFunc(std::string_view name, std::string_view help, Labels labels,
                            ValueFunc fn) {
  std::lock_guard lock(mu_);
  addFunc(family(name, help, kCounter, {}, labels), name, labels, std::move(fn));
}

namespace {

// name{labels} or name{labels,extra} or name, then a space.
void appendSeriesName(std::string& out, std::string_view name, std::string_view suffix,
                      const std::string& labels, std::string_view extra = {}) {
  out.append(name);
  out.append(suffix);
  // With labels a="1" and extra le="2" this gives {a="1",le="2"}; with both empty the braces are
  // left out altogether.
  if (!labels.empty() || !extra.empty()) {
    out.push_back('{');
    out.append(labels);
    if (!labels.empty() && !extra.empty()) out.push_back(',');
    out.append(extra);
    out.push_back('}');
  }
  out.push_back(' ');
}

void writeHistogram(std::string& out, const MetricSet::Family& f, const Series& s,
                    const Histogram& h) {
  // One snapshot feeds every line, so the buckets and the count agree even while other threads
  // observe.
  const Histogram::Snapshot snap = h.snapshot();
  std::string le;
  // Runs one step past the last bound, to the "+Inf" bucket: three bounds give four lines.
  for (std::size_t i = 0; i <= f.bounds.size(); ++i) {
    le = "le=\"";
    if (i < f.bounds.size()) {
      appendValue(le, f.bounds[i]);
    } else {
      le += "+Inf";
    }
    le.push_back('"');
    appendSeriesName(out, f.name, "_bucket", s.labels, le);
    appendUint(out, snap.cumulative[i]);
    out.push_back('\n');
  }
  appendSeriesName(out, f.name, "_sum", s.labels);
  appendValue(out, std::chrono::duration<double>(snap.sum).count());
  out.push_back('\n');
  appendSeriesName(out, f.name, "_count", s.labels);
  appendUint(out, snap.count);
  out.push_back('\n');
}

}  // namespace

void MetricSet::write(std::string& out) const {
  // Held through the callbacks as well, so a ValueFunc must not register in this set or write it:
  // the mutex is not recursive.
  std::lock_guard lock(mu_);
  // The HELP and TYPE lines come out even if every callback of the family then returns nullopt.
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name;
    out.push_back(' ');
    appendEscaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out.push_back(' ');
    out += kTypeNames[f->type];
    out.push_back('\n');
    for (const Series& s : f->series) {
      if (const auto* c = std::get_if<std::unique_ptr<Counter>>(&s.source)) {
        appendSeriesName(out, f->name, {}, s.labels);
        appendUint(out, (*c)->value());
      } else if (const auto* g = std::get_if<std::unique_ptr<Gauge>>(&s.source)) {
        appendSeriesName(out, f->name, {}, s.labels);
        appendInt(out, (*g)->value());
      } else if (const auto* h = std::get_if<std::unique_ptr<Histogram>>(&s.source)) {
        writeHistogram(out, *f, s, **h);
        // writeHistogram() ends its own lines, so the shared line feed below must be skipped.
        continue;
      } else {
        const std::optional<double> v = std::get<ValueFunc>(s.source)();
        // Checked before the series name is appended, so a missing value leaves no half-written
        // line.
        if (!v) continue;
        appendSeriesName(out, f->name, {}, s.labels);
        appendValue(out, *v);
      }
      out.push_back('\n');
    }
  }
}

}  // namespace qx::metrics
