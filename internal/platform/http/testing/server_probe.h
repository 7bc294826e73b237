// ServerProbe: what a Server's own tests observe of its inner state.
#pragma once

#include <cstddef>

#include "internal/platform/http/server.h"

namespace qx::http {

struct ServerProbe {
  // The most memory one open connection holds in its buffers (input, head,
  // answer), asked of each connection on its own executor.
  static std::size_t maxRetainedBytes(Server& server);
  // Bytes of the header budget in use.
  static std::size_t headerBudgetUsed(Server& server);
};

}  // namespace qx::http
