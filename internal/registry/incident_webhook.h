// The sender of incident notifications (outbox.h) to an operator's webhook:
// each one POSTed as JSON, signed with a shared secret, until the receiver
// answers 2xx.
//
// Every request carries
//   X-Quorix-Delivery:  the delivery id (also in the body), the same on
//                       every attempt, for the receiver to drop repeats
//   X-Quorix-Timestamp: Unix seconds when the attempt was signed
//   X-Quorix-Signature: sha256=HEX, the HMAC-SHA256 under the secret of
//                       the timestamp, ".", and the body exactly as sent
// so that a receiver can check who sent it and refuse old replays.
//
// One sender runs per registry process, on a thread of its own; senders of
// several processes on one database share the outbox by claims with a lease
// (a dead sender's claims come free when their lease ends). Delivery is at
// least once, mostly in order. After a failed attempt the sender waits,
// exponentially longer up to a bound, with jitter, and the failed
// notification is due again after the same wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/core/error.h"
#include "internal/platform/metrics/metric_set.h"
#include "internal/registry/store.h"

namespace qx::registry {

// Where notifications go: an http:// or https:// URL. User info becomes
// basic authentication; the query is sent. Neither is ever shown.
struct WebhookURL {
  bool tls = false;
  std::string host;      // as connected to and verified, without brackets
  bool literal = false;  // host is an IP address
  std::string port;
  std::string target;         // path and query
  std::string authorization;  // "Basic ...", or empty
  // The URL without user info and query, for logs and errors.
  std::string shown;
};
[[nodiscard]] Error parseWebhookURL(std::string_view text, WebhookURL& out);

// The signature header's value for body sent at timestamp (Unix seconds).
std::string webhookSignature(std::string_view secret, std::string_view timestamp,
                             std::string_view body);

struct WebhookOptions {
  WebhookURL url;
  std::string secret;
  // The waits after a failed attempt: first, then doubling up to max.
  std::chrono::milliseconds minBackoff{1000}, maxBackoff{300000};
  // Connecting, sending and reading the answer of one attempt.
  std::chrono::milliseconds attemptTimeout{10000};
  // How often the outbox is looked at when nothing wakes the sender.
  std::chrono::milliseconds poll{1000};
  // Notifications kept at most; beyond that the oldest are dropped.
  int64_t maxBacklog = 100000;
  // A certificate file to verify https receivers by, instead of the
  // system's store.
  std::string caFile;
};

// What the sender tells the log: only changes, never each retry.
struct WebhookEvent {
  enum class Kind {
    Failing,    // an attempt failed after a success or at start
    Recovered,  // a delivery succeeded after failures
    Dropped,    // the backlog was over its bound
  };
  Kind kind = Kind::Failing;
  std::string error;  // Failing: why
  int64_t count = 0;  // Recovered: failed attempts before; Dropped: how many
};

class IncidentWebhook {
 public:
  // Starts sending. metrics, when given, receives the counters
  // quorix_registry_incident_webhook_deliveries_total{result} and
  // quorix_registry_incident_webhook_dropped_total. told is called from
  // the sender's thread.
  IncidentWebhook(Store& store, WebhookOptions options, metrics::MetricSet* metrics,
                  std::function<void(const WebhookEvent&)> told);
  // Stops after the attempt in progress (bounded by attemptTimeout).
  ~IncidentWebhook();
  IncidentWebhook(const IncidentWebhook&) = delete;
  IncidentWebhook& operator=(const IncidentWebhook&) = delete;

  // Looks at the outbox now (new notifications were written).
  void wake();

  struct Impl;

 private:
  void loop();

  Store& store_;
  const WebhookOptions options_;
  const std::function<void(const WebhookEvent&)> told_;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, woken_ = false;
  std::thread thread_;
};

}  // namespace qx::registry
