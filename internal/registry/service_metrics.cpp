/*
 * Turns finished requests and store calls into metric series. The constructor registers the
 * series, then Service calls answered once per request and database once per store call. The
 * recording methods are const because they change only the series behind the pointers, which lets
 * Service share the object as a pointer to const.
 */
#include "internal/registry/service_metrics.h"

#include "internal/registry/codes.h"

namespace qx::registry {

namespace {

// The order matters to answered, which uses the index that record returns to look a name up in
// this array.
constexpr std::string_view kActionNames[] = {"device", "enroll", "challenge", "consume",
                                             "sample", "peers",  "other"};
constexpr std::string_view kResultNames[] = {
    "ok",
    codes::kUnauthorized,
    codes::kUnknownAction,
    codes::kMethod,
    codes::kTooLarge,
    codes::kBadRequest,
    codes::kUnavailable,
    codes::kDeviceNotFound,
    codes::kDeviceRevoked,
    codes::kDeviceExists,
    codes::kEnrollmentInvalid,
    codes::kCodeInvalid,
    codes::kCodeExpired,
    codes::kCodeUsed,
    codes::kAddressExhausted,
    codes::kChallengeInvalid,
    codes::kChallengeLimit,
    codes::kSampleInvalid,
    "other",
};

// Store calls wait for synced disk writes: 0.1 ms to 10 s.
constexpr double kDatabaseBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                      0.025,  0.05,    0.1,    0.25,  0.5,    1,     10};

}  // namespace

// The set hands out references and only their addresses are kept here, so recording needs no
// lookup by series name.
ServiceMetrics::ServiceMetrics(metrics::MetricSet& r)
    : actions_(r,
               {"quorix_registry_actions_total", "Action requests answered, by action and result.",
                "quorix_registry_action_duration_seconds",
                "Action requests from their headers to the answer, by action."},
               kActionNames, kResultNames) {
  enrollments_ = &r.counter("quorix_registry_enrollments_total", "Devices enrolled.");
  samples_ = &r.counter("quorix_registry_samples_stored_total",
                        "Telemetry samples stored and acknowledged.");
  database_ =
      &r.histogram("quorix_registry_database_duration_seconds",
                   "Store calls (one transaction each) from start to end.", kDatabaseBounds);
}

void ServiceMetrics::answered(std::string_view action, std::string_view code,
                              std::chrono::nanoseconds d) const noexcept {
  // Every answer goes into the action series, but only successes go further. A sample refused with
  // kSampleInvalid is counted here and leaves samples_ alone; one answered with an empty code
  // raises both.
  const std::size_t a = actions_.record(action, code, d);
  if (!code.empty()) return;
  if (kActionNames[a] == "enroll") enrollments_->inc();
  if (kActionNames[a] == "sample") samples_->inc();
}

void ServiceMetrics::database(std::chrono::nanoseconds d) const noexcept { database_->observe(d); }

}  // namespace qx::registry
