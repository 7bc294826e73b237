/*
 * Wraps a Registry so that each finished call is timed and counted by action and result, while
 * arguments, output and error pass through unchanged. NewMeteredRegistry builds the wrapper; its
 * Call awaits the inner one and then records.
 */
#include "internal/connecthub/registryclient/registry_metrics.h"

#include <chrono>

#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/metrics/action_metrics.h"

namespace qx::devices {

namespace {

// Fixed label values bound the number of series: 7 actions by 5 results make at most 35 for the
// counter.
constexpr std::string_view kActions[] = {"device", "enroll", "challenge", "consume",
                                         "sample", "peers",  "other"};
constexpr std::string_view kResults[] = {"ok", codes::kRegistryUnavailable,
                                         codes::kRegistryResponseInvalid, codes::kRegistryRejected,
                                         "other"};

class MeteredRegistry final : public Registry {
 public:
  MeteredRegistry(std::shared_ptr<Registry> inner, metrics::MetricSet& r)
      : inner_(std::move(inner)),
        calls_(r,
               {"quorix_hub_registry_calls_total", "Registry calls by action and result.",
                "quorix_hub_registry_call_duration_seconds",
                "Registry calls from sending to the decoded answer, by action."},
               kActions, kResults) {}

  // action is a view that is read again after the await, so its text must stay alive until the
  // call completes.
  boost::asio::awaitable<Error> Call(Context ctx, std::string_view action, std::string input,
                                     Sink output) override {
    const auto start = std::chrono::steady_clock::now();
    Error err = co_await inner_->Call(std::move(ctx), action, std::move(input), std::move(output));
    // Success is passed as an empty text, which is counted as "ok".
    calls_.record(action, err ? err.text() : std::string_view{},
                  std::chrono::steady_clock::now() - start);
    co_return err;
  }

 private:
  std::shared_ptr<Registry> inner_;
  metrics::ActionMetrics calls_;
};

}  // namespace

// inner must not be null: Call uses it unchecked.
std::shared_ptr<Registry> NewMeteredRegistry(std::shared_ptr<Registry> inner,
                                             metrics::MetricSet& set) {
  return std::make_shared<MeteredRegistry>(std::move(inner), set);
}

}  // namespace qx::devices
