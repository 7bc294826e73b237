// A new password for an operator, as the command line takes it: typed at
// the terminal (without echo, twice), or one line of standard input when
// that is not a terminal (for scripts: `printf '%s\n' "$pw" | ...`). Never
// an option, so that it shows in no process list or shell history.
#pragma once

#include <string>

#include "internal/platform/core/error.h"

namespace qx::registry::cli {

// At least this long: an operator's password guards the whole fleet.
inline constexpr std::size_t kMinPasswordBytes = 12;

// Reads the password from fd (0 in the program) and checks its length.
[[nodiscard]] Error readNewPassword(int fd, std::string& out);

}  // namespace qx::registry::cli
