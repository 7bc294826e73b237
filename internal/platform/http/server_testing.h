// Test hooks into a Server's inner state, for the server's own tests only.
#pragma once

#include <cstddef>

#include "internal/platform/http/server.h"

namespace qx::http {

struct ServerTesting {
  // The most memory one open connection holds in its buffers (input, head,
  // answer), asked of each connection on its own executor.
  static std::size_t maxRetainedBytes(Server& server);
  // Bytes of the header budget in use.
  static std::size_t headerBudgetUsed(Server& server);
};

}  // namespace qx::http
