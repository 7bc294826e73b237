// The value of a duration option: whole numbers with units h, m, s in a
// row ("24h", "1h30m", "90s").
#pragma once

#include <chrono>
#include <string_view>

namespace qx::flag {

// A duration such as "24h", "1h30m" or "45s"; false when the text is not
// one, or it is not positive, or it overflows 64 bits of nanoseconds.
[[nodiscard]] bool parseDuration(std::string_view text, std::chrono::nanoseconds& out);

}  // namespace qx::flag
