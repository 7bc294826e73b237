/*
 * Counts a listener's answers and open connections into a metric set, through the callbacks of a
 * server observer. The constructor creates every series up front and keeps pointers to them, so a
 * callback only indexes an array or moves a gauge, with no lookup by label. Those pointers are why
 * the set must outlive the observer.
 */
#include "internal/platform/web/listener_metrics.h"

#include <array>
#include <string>

namespace qx::web {

namespace {

// Every status the programs' handlers and the HTTP server answer with.
constexpr std::string_view kStatuses[] = {"200", "307", "400", "401", "403", "404", "405",
                                          "413", "417", "429", "431", "500", "501", "503"};

class ListenerMetrics final : public http::ServerObserver {
 public:
  ListenerMetrics(metrics::MetricSet& r, std::string_view prefix, std::string_view listener) {
    const std::string requests = std::string(prefix) + "http_requests_total";
    const std::string open = std::string(prefix) + "open_connections";
    const std::string_view requestsHelp = "HTTP answers written, by listener and status.";
    metrics::Counter& other =
        r.counter(requests, requestsHelp, {{"listener", listener}, {"status", "other"}});
    // Every slot starts at "other"; the loop below then redirects the listed codes to their own
    // series.
    byStatus_.fill(&other);
    for (const std::string_view s : kStatuses) {
      // For "404" this gives 4*100 + 0*10 + 4 = 404. An entry must be three digits and below
      // kMaxStatus, since the index is not checked.
      const int code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
      byStatus_[code] = &r.counter(requests, requestsHelp, {{"listener", listener}, {"status", s}});
    }
    open_ = &r.gauge(open, "HTTP connections open now, by listener.", {{"listener", listener}});
  }

  void connectionOpened() noexcept override { open_->inc(); }
  void connectionClosed() noexcept override { open_->dec(); }
  void answered(int status) noexcept override {
    // A status outside 0 to 599 uses slot 0, which stays on "other" because no listed code is 0.
    byStatus_[status >= 0 && status < kMaxStatus ? status : 0]->inc();
  }

 private:
  static constexpr int kMaxStatus = 600;
  std::array<metrics::Counter*, kMaxStatus> byStatus_;
  // Goes up and down in pairs: each opened connection needs one matching close, or the gauge
  // drifts.
  metrics::Gauge* open_;
};

}  // namespace

std::shared_ptr<http::ServerObserver> NewListenerMetrics(metrics::MetricSet& set,
                                                         std::string_view prefix,
                                                         std::string_view listener) {
  return std::make_shared<ListenerMetrics>(set, prefix, listener);
}

}  // namespace qx::web
