/*
 * Wraps a registry so that each finished call is counted and timed, while its answer and error
 * pass through unchanged. The wrapper looks up its counters and histograms once, when it is built,
 * and a call then only picks one of each by index. The wrapped registry is shared, but the metrics
 * are held by plain pointer and must outlive the wrapper.
 */
#include "internal/connecthub/devices/registry_metrics.h"

#include <array>
#include <chrono>

#include "internal/connecthub/devices/codes.h"

namespace qx::devices {

namespace {

constexpr std::string_view kActions[] = {"device", "enroll", "challenge", "consume",
                                         "sample", "peers",  "other"};
// "ok" must stay first: a call without an error is counted at index 0.
constexpr std::string_view kResults[] = {"ok", codes::kRegistryUnavailable,
                                         codes::kRegistryResponseInvalid, codes::kRegistryRejected,
                                         "other"};
constexpr std::size_t kActionCount = std::size(kActions);
constexpr std::size_t kResultCount = std::size(kResults);

class MeteredRegistry final : public Registry {
 public:
  MeteredRegistry(std::shared_ptr<Registry> inner, metrics::Registry& r) : inner_(std::move(inner)) {
    // Seven actions by five results make 35 counters, plus seven histograms, all created before
    // the first call.
    for (std::size_t a = 0; a < kActionCount; ++a) {
      for (std::size_t res = 0; res < kResultCount; ++res) {
        calls_[a][res] = &r.counter("quorix_hub_registry_calls_total",
                                    "Registry calls by action and result.",
                                    {{"action", kActions[a]}, {"result", kResults[res]}});
      }
      durations_[a] = &r.histogram("quorix_hub_registry_call_duration_seconds",
                                   "Registry calls from sending to the decoded answer, by action.",
                                   metrics::kLatencyBounds, {{"action", kActions[a]}});
    }
  }

  boost::asio::awaitable<Error> Call(Context ctx, std::string_view action, std::string input,
                                     Sink output) override {
    const auto start = std::chrono::steady_clock::now();
    // The action is read again after this wait, so the caller's text must live until the call
    // ends. An exception from the inner call skips both metrics.
    Error err = co_await inner_->Call(std::move(ctx), action, std::move(input), std::move(output));
    const std::size_t a = metrics::labelIndex(kActions, action);
    durations_[a]->observe(std::chrono::steady_clock::now() - start);
    calls_[a][err ? metrics::labelIndex(kResults, err.text(), 1) : 0]->inc();
    co_return err;
  }

 private:
  std::shared_ptr<Registry> inner_;
  std::array<std::array<metrics::Counter*, kResultCount>, kActionCount> calls_;
  std::array<metrics::Histogram*, kActionCount> durations_;
};

}  // namespace

std::shared_ptr<Registry> NewMeteredRegistry(std::shared_ptr<Registry> inner, metrics::Registry& registry) {
  return std::make_shared<MeteredRegistry>(std::move(inner), registry);
}

}  // namespace qx::devices
