/*
 * Adds up a row of number and unit pairs, testing for overflow before each step and writing out
 * only on success.
 */
#include "internal/platform/flag/duration.h"

#include <limits>

namespace qx::flag {

bool parseDuration(std::string_view text, std::chrono::nanoseconds& out) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  if (text.empty()) return false;
  while (!text.empty()) {
    int64_t n = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Leaves room for whichever digit follows: n * 10 + 9 still fits.
      if (n > (kMax - 9) / 10) return false;
      n = n * 10 + (text[digits] - '0');
      ++digits;
    }
    // Refuses a unit without a number ("h") and a number without a unit ("10").
    if (digits == 0 || digits == text.size()) return false;
    int64_t unit = 0;
    switch (text[digits]) {
      case 'h':
        unit = std::chrono::nanoseconds(std::chrono::hours(1)).count();
        break;
      case 'm':
        unit = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
        break;
      case 's':
        unit = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
        break;
      default:
        return false;
    }
    // Dividing avoids overflow in the test itself: 2562047h fits, 2562048h does not.
    if (n > (kMax - total) / unit) return false;
    total += n * unit;
    text.remove_prefix(digits + 1);
  }
  if (total <= 0) return false;
  out = std::chrono::nanoseconds(total);
  return true;
}

}  // namespace qx::flag
