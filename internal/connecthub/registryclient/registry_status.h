// A Registry that tells a PartStatus whether each call it passes on reached
// the registry, and the probe that readiness checks make through it.
//
// A call reached the registry when it came back with a well-formed answer:
// data, or an error envelope with any code other than an UNAVAILABLE one
// (CONNECT_DEVICE_NOT_FOUND included). A transport failure, the deadline, an
// answer that is no envelope (CONNECT_REGISTRY_RESPONSE_INVALID) or an
// UNAVAILABLE code is a failure. A call abandoned because its own request
// was cancelled tells nothing about the registry and is not counted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "internal/connecthub/registryclient/registry.h"
#include "internal/platform/core/context.h"
#include "internal/platform/health/part_status.h"

namespace qx::devices {

// Whether a call that ended with err reached the registry.
[[nodiscard]] bool reachedRegistry(const Error& err);

// Calls inner and feeds status.
std::shared_ptr<Registry> NewWatchedRegistry(std::shared_ptr<Registry> inner,
                                             std::shared_ptr<health::PartStatus> status);

// The device id the probe asks for, meant to name no device: a registry that
// answers says "not found", which counts as reached like any other envelope.
inline constexpr std::string_view kProbeDeviceID = "readiness-probe";

// One "device" call for kProbeDeviceID through registry (a watched one, so
// that its outcome reaches the status).
boost::asio::awaitable<void> probeRegistry(Registry& registry, Context ctx);

}  // namespace qx::devices
