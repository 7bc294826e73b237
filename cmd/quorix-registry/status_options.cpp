/*
 * Turns the threshold options into checked values in the caller's StatusOptions. Fields whose
 * option is absent keep their value, and the first bad option ends the reading, so fields set
 * before it stay changed.
 */
#include "cmd/quorix-registry/status_options.h"

#include <charconv>
#include <cmath>
#include <string>

#include "internal/platform/flag/duration.h"

namespace qx::registry {
namespace {

// A finite number; false when s is anything else.
bool parseNumber(const std::string& s, double& out) {
  // from_chars may stop early, so "85C" is refused by the end check; "nan" and "inf" do parse and
  // fall to isfinite. Without it NaN would pass the range test on degradedBelow, as both
  // comparisons are false.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

}  // namespace

Error statusOptions(const Args& a, StatusOptions& o) {
  for (auto [name, out] :
       {std::pair{"stale-after", &o.staleAfter}, std::pair{"offline-after", &o.offlineAfter}}) {
    if (!a.has(name)) continue;
    const std::string v = a.get(name);
    if (!flag::parseDuration(v, *out) || out->count() <= 0) {
      return Error("invalid -" + std::string(name) + " \"" + v +
                   "\": use a positive duration such as 3m");
    }
  }
  // Compares the merged values, so -stale-after alone can fail against the offlineAfter already in
  // o; equal durations pass.
  if (o.offlineAfter < o.staleAfter) {
    return Error("-offline-after must not be shorter than -stale-after");
  }
  if (a.has("hot-at") && !parseNumber(a.get("hot-at"), o.hotAt)) {
    return Error("invalid -hot-at \"" + a.get("hot-at") + "\": use degrees such as 85");
  }
  if (a.has("degraded-below")) {
    const std::string v = a.get("degraded-below");
    if (!parseNumber(v, o.degradedBelow) || o.degradedBelow < 0 || o.degradedBelow > 1) {
      return Error("invalid -degraded-below \"" + v + "\": use a fraction such as 0.8");
    }
  }
  return Error();
}

bool anyStatusOption(const Args& a) {
  for (const OptionSpec& s : kStatusOptions) {
    if (a.has(s.name)) return true;
  }
  return false;
}

}  // namespace qx::registry
