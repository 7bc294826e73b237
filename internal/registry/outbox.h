// The incident outbox (the table incident_outbox): the notifications of
// incidents opened and resolved, kept in the database until the webhook's
// receiver has taken them (incident_webhook.h sends them).
//
// A notification is written in the transaction that opens or resolves its
// incident, so a crash loses none, and it is written whole: its body is the
// JSON sent on every attempt, with a delivery id that stays the same across
// retries for the receiver to drop repeats. Senders in several processes
// share the table: each claims a few due rows for a lease, and a row whose
// lease ran out (its sender died) is due again. Delivery is at least once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"

namespace qx::registry {

// One notification as a sender holds it.
struct OutboxNotice {
  int64_t id = 0;  // ascending in the order they were written
  std::string deliveryID;
  std::string body;
  int64_t attempts = 0;  // failed attempts so far
};

// For the incident review: adds the notification of incident id, just
// opened or resolved, inside c's open transaction. The body reads:
//
//   {"delivery_id":"9f86d081884c7d659a2feaa0c55ad015","event":"opened",
//    "incident":{"id":7,"kind":"hot","started_at":"2026-12-18T08:00:00Z",
//    "resolved_at":null,"device":{"id":"dev-1","name":"rack 4",
//    "site_id":"north","site_name":"North"},"miner":"serial:A1"}}
//
// event is "resolved" once resolved_at is set; miner is null for an
// incident of the device itself.
[[nodiscard]] Error addIncidentNotice(Conn& c, int64_t incidentID);

// For the store, each inside c's open transaction. Claims up to max due
// rows no sender holds, for the lease, oldest first; PostgreSQL skips rows
// that another transaction is claiming.
[[nodiscard]] Error claimNotices(Conn& c, bool postgres, int64_t nowNs, int64_t leaseNs, int max,
                                 std::vector<OutboxNotice>& out);
// The receiver took it: the row goes.
[[nodiscard]] Error deliveredNotice(Conn& c, int64_t id);
// An attempt failed: the row is free again, due at dueNs. retry false puts
// it back without counting an attempt (a batch cut short).
[[nodiscard]] Error failedNotice(Conn& c, int64_t id, int64_t dueNs, bool retry);
// Deletes the oldest rows beyond the newest max; dropped receives how many.
[[nodiscard]] Error trimNotices(Conn& c, int64_t max, int64_t& dropped);
// Rows waiting.
[[nodiscard]] Error noticeBacklog(Conn& c, int64_t& out);

}  // namespace qx::registry
