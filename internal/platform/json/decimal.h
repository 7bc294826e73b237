// Short decimals and doubles, converted exactly without a general search.
// A decimal of at most 15 significant digits is an integer n below 2^53
// times a power of ten, and both are exact doubles: n / 10^f rounds once,
// correctly, which is what a correct parser gives for the text. The reader
// uses it to read such numbers, the writer to find that a value is one.
#pragma once

#include <cfloat>

namespace qx::json::detail {

// Powers of ten that a double holds exactly.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Decimals of at most this many digits: their digits make an exact integer
// (below 2^53), and no two of them read as the same double.
inline constexpr int kShortDecimalDigits = 15;

// Arithmetic in wider registers than a double would round twice.
inline constexpr bool kExactDivision = FLT_EVAL_METHOD == 0;

}  // namespace qx::json::detail
