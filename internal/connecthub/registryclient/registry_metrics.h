// A Registry that counts and times the calls it passes on, put in front of
// the real client only when metrics are on:
//
//   quorix_hub_registry_calls_total{action,result}
//   quorix_hub_registry_call_duration_seconds{action}
//
// action is one of the six actions or "other"; result is "ok", one of the
// client's own failure codes (CONNECT_REGISTRY_UNAVAILABLE,
// CONNECT_REGISTRY_RESPONSE_INVALID, CONNECT_REGISTRY_REJECTED), or "other"
// for a code the registry itself sent or an answer whose data did not fit.
#pragma once

#include <memory>

#include "internal/connecthub/registryclient/registry.h"
#include "internal/platform/metrics/metric_set.h"

namespace qx::devices {

// Calls inner and counts into set, which must outlive the result.
std::shared_ptr<Registry> NewMeteredRegistry(std::shared_ptr<Registry> inner,
                                             metrics::MetricSet& set);

}  // namespace qx::devices
