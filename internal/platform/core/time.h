// Time: an instant with nanosecond precision together with the zone offset it
// was read or made with. Comparisons and differences look at the instant only;
// the offset matters when the time is written out again.
//
// A reading of the system clock also carries a monotonic reading, so elapsed
// time between two such readings is immune to wall-clock steps. Arithmetic
// keeps the monotonic reading; utc() and any parsed time drop it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

class Time {
 public:
  // Seconds from the Unix epoch to 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // 0001-01-01T00:00:00Z
  static Time fromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds = 0);
  // The system's wall clock (UTC) with a monotonic reading attached.
  static Time now();

  int64_t unixSeconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }            // 0 .. 999999999
  int32_t offsetSeconds() const { return offset_; }  // east of UTC
  bool hasMonotonic() const { return hasMono_; }
  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The same instant at offset zero, without a monotonic reading.
  Time utc() const;
  // This instant moved by d (saturating); keeps offset and monotonic
  // reading.
  Time add(std::chrono::nanoseconds d) const;
  // this - other (saturating). Uses the monotonic readings when both times
  // carry one, the wall instants otherwise.
  std::chrono::nanoseconds sub(const Time& other) const;

  // Instant comparisons (wall clock only, as Go-style deadlines compare).
  bool before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool after(const Time& o) const { return o.before(*this); }
  bool sameInstant(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // Exact equality of instant and offset (for tests).
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool hasMono_ = false;
  int64_t mono_ = 0;  // steady-clock nanoseconds
};

// RFC 3339 text: four-digit year, "T", time, a fraction of up to nine digits
// with trailing zeros removed (no point when zero), then Z for a zero offset or
// +hh:mm / -hh:mm. Appends to out. Returns false (writing nothing) when the
// year, in the time's own offset, lies outside 0..9999.
bool appendRFC3339(std::string& out, const Time& t);

// The same text written at p, which must have room for kMaxRFC3339 bytes.
// Returns the end of the text, or nullptr (having written nothing useful)
// when the year lies outside 0..9999. For writers that build larger texts
// in one piece.
inline constexpr std::size_t kMaxRFC3339 = 35;  // 9999-12-31T23:59:59.999999999+23:59
char* formatRFC3339(char* p, const Time& t);

// Parses RFC 3339 date-time text: date, "T", time, optional fraction
// (more than nine digits are cut to nanoseconds), and Z or a numeric offset.
// The offset is retained. Returns false on malformed text or an out-of-range
// field.
bool parseRFC3339(std::string_view text, Time& out);

}  // namespace qx
