// Secrets kept in files, as service managers hand them over (a credentials
// folder, a root-owned file in the service's group). A file holds one secret
// per line; trailing white space (the final newline an editor adds) is
// dropped and blank lines are skipped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/platform/core/error.h"

namespace qx::secret {

// Reads between 1 and maxSecrets secrets from path into out. A file that
// every user may read is refused: whatever it holds is no secret any more.
// Owner-only and owner-and-group files are accepted. Errors say what is
// wrong and never quote the file's contents:
//   "cannot read /p: No such file or directory"
//   "/p is readable by every user (mode 0644); allow only its owner and group"
//   "/p is not a regular file"
//   "/p holds no secret" / "/p holds 3 lines, at most 2"
[[nodiscard]] Error readSecretFile(const std::string& path, std::size_t maxSecrets,
                                   std::vector<std::string>& out);

}  // namespace qx::secret
