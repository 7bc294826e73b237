/*
 * Does arithmetic on instants and converts them to and from RFC 3339 text. A Time holds seconds
 * since 1970, a nanosecond part that fromUnix() brings into 0 to 999999999, an offset for display
 * and, when it comes from now(), a steady-clock reading that add() carries along and sub()
 * prefers. Formatting adds the offset and splits the sum into a civil date and a time of day;
 * parsing checks the fields, rebuilds the local seconds and subtracts the offset.
 */
#include "internal/platform/core/time.h"

#include <chrono>
#include <limits>

namespace qx {
namespace {

constexpr int64_t kNanos = 1000000000;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The 153 / 5 formula gives the days before each month counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years always have 146097 days, and 719468 is the day count of 1970-01-01 from 0000-03-01:
  // era 4 gives 584388 and the day within the era 135080, which leaves 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term keeps the era's final day,
  // 146096, in year 399; without it the division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds toward zero, so a quotient with a remainder and mixed signs goes one
  // lower: -1 / 86400 becomes -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes v as exactly `width` decimal digits (v < 10^width).
char* putDigits(char* p, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

bool digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::fromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) {
  Time t;
  // Carries whole seconds out of nsec, downward too: sec 5 with nsec -1 becomes 4 and 999999999.
  sec += floorDiv(nsec, kNanos);
  nsec = static_cast<int32_t>(nsec - floorDiv(nsec, kNanos) * kNanos);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::now() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  Time t = fromUnix(floorDiv(ns, kNanos), static_cast<int32_t>(ns - floorDiv(ns, kNanos) * kNanos));
  t.hasMono_ = true;
  t.mono_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return t;
}

Time Time::utc() const {
  Time t = *this;
  t.offset_ = 0;
  // Without the steady reading, sub() compares this value by its wall-clock time.
  t.hasMono_ = false;
  t.mono_ = 0;
  return t;
}

Time Time::add(std::chrono::nanoseconds duration) const {
  const int64_t d = duration.count();
  Time t = *this;
  const int64_t dsec = d / kNanos;
  // The remainder has the sign of d and stays under one second, so the sum lies between -1 s and 2
  // s and a single carry or borrow below is enough.
  int64_t nsec = nsec_ + d % kNanos;
  int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    sec = dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  if (nsec >= kNanos) {
    nsec -= kNanos;
    if (sec != std::numeric_limits<int64_t>::max()) ++sec;
  } else if (nsec < 0) {
    nsec += kNanos;
    if (sec != std::numeric_limits<int64_t>::min()) --sec;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  if (hasMono_) t.mono_ = mono_ + d;
  return t;
}

std::chrono::nanoseconds Time::sub(const Time& o) const {
  using std::chrono::nanoseconds;
  // Steady readings are unaffected by changes to the wall clock, so they win when both sides have
  // one.
  if (hasMono_ && o.hasMono_) return nanoseconds(mono_ - o.mono_);
  // Saturate: the result only has to order correctly around 60-second windows.
  const __int128 d = (static_cast<__int128>(sec_) - o.sec_) * kNanos + (nsec_ - o.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return nanoseconds::max();
  if (d < std::numeric_limits<int64_t>::min()) return nanoseconds::min();
  return nanoseconds(static_cast<int64_t>(d));
}

char* formatRFC3339(char* p, const Time& t) {
  const int64_t local = t.unixSeconds() + t.offsetSeconds();
  // Rounding down keeps secs in 0 to 86399 before 1970 as well: local -1 is day -1, 23:59:59.
  const int64_t days = floorDiv(local, 86400);
  const auto secs = static_cast<uint32_t>(local - days * 86400);
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return nullptr;
  p = putDigits(p, static_cast<uint32_t>(y), 4);
  *p++ = '-';
  p = putDigits(p, m, 2);
  *p++ = '-';
  p = putDigits(p, d, 2);
  *p++ = 'T';
  p = putDigits(p, secs / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secs % 60, 2);
  if (auto ns = static_cast<uint32_t>(t.nanos()); ns != 0) {
    int width = 9;
    // Drops trailing zeros, while width keeps the leading ones: 5000000 becomes 5 with width 3,
    // written ".005". The nonzero check above is what lets this loop end.
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    *p++ = '.';
    p = putDigits(p, ns, width);
  }
  const int32_t off = t.offsetSeconds();
  if (off == 0) {
    *p++ = 'Z';
  } else {
    const auto a = static_cast<uint32_t>(off < 0 ? -static_cast<int64_t>(off) : off);
    *p++ = off < 0 ? '-' : '+';
    p = putDigits(p, a / 3600 % 100, 2);
    *p++ = ':';
    p = putDigits(p, a / 60 % 60, 2);
  }
  return p;
}

bool appendRFC3339(std::string& out, const Time& t) {
  char buf[kMaxRFC3339];
  const char* end = formatRFC3339(buf, t);
  if (end == nullptr) return false;
  out.append(buf, static_cast<std::size_t>(end - buf));
  return true;
}

bool parseRFC3339(std::string_view s, Time& out) {
  int year, mon, day, hh, mm, ss;
  // The shortest valid text, ending in "Z", has 20 characters; checking the size first makes the
  // fixed indexes up to s[16] valid.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hh) ||
      s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss)) {
    return false;
  }
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, mon) || hh > 23 ||
      mm > 59 || ss > 59) {
    return false;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut off, not rounded, and
      // nanos cannot overflow.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return false;
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (pos >= s.size()) return false;
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  const int64_t local = daysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss;
  // The text gives local time, so the offset comes off: 12:00:00+02:00 is 10:00:00 UTC. out is
  // written only here, once all checks have passed.
  out = Time::fromUnix(local - offset, static_cast<int32_t>(nanos), offset);
  return true;
}

}  // namespace qx
