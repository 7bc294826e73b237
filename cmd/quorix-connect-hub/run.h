// run: the whole life of the hub process. main() turns its error into the
// fatal line "quorix-connect-hub: <error>" and exit status 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace qx::hub {

// Parses -listen and -device-config from args (the arguments after the
// program name; program is the invocation name shown in the usage), serves
// the base routes (and, with a device configuration, the device API on a
// second listener, and with its "metrics_listen" the metrics on a third), and
// waits for SIGINT, SIGTERM or a failing listener. On a signal every listener
// shuts down gracefully under one 10-second deadline.
//
// Returns no error only after a stop signal and a clean shutdown. The option
// parser ends the process itself for -h (status 0) and bad options (status 2).
Error run(std::string_view program, const std::vector<std::string>& args);

}  // namespace qx::hub
