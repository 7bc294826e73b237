// Comparison of secrets without a timing signal.
#pragma once

#include <string_view>

namespace qx::crypto {

// a == b. Different lengths are unequal at once (the length is not secret);
// for equal lengths the time taken does not depend on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qx::crypto
