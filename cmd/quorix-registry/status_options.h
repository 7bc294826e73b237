// The options that set the status thresholds (status.h), shared by serve
// (for incidents) and the fleet commands: -stale-after, -offline-after,
// -hot-at, -degraded-below.
#pragma once

#include <vector>

#include "cmd/quorix-registry/args.h"
#include "internal/platform/core/error.h"
#include "internal/registry/status.h"

namespace qx::registry {

inline const std::vector<OptionSpec> kStatusOptions = {
    {"stale-after"}, {"offline-after"}, {"hot-at"}, {"degraded-below"}};

// Reads the status options given in a over the defaults in o. Errors name
// the option and say what it takes.
Error statusOptions(const Args& a, StatusOptions& o);

// Whether any of the status options was given.
bool anyStatusOption(const Args& a);

}  // namespace qx::registry
