/*
 * Parses the webhook's URL, signs and posts notifications, and runs the thread that takes them
 * from the store. Each round trims the backlog, claims a batch, sends it in order over a
 * connection kept between attempts, and reports the results back to the store. The first failure
 * ends the batch and sets a back-off before the next round. The constructor prepares TLS and the
 * counters before it starts the thread; mu_ guards the stop and wake flags, through which other
 * threads reach the loop.
 */
#include "internal/registry/incident_webhook.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>
#include <random>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/hmac.h"
#include "internal/platform/http/client.h"

namespace qx::registry {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Notifications claimed at once; the lease covers every attempt of a batch.
constexpr int kBatch = 8;
constexpr std::chrono::seconds kLeaseSlack{30};
// An answer's body is read (to keep the connection) up to this size.
constexpr uint64_t kAnswerLimit = 64 * 1024;

// std::to_string prints six decimals, so 10000 ms becomes "10.000000s".
std::string secondsText(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration<double>(d).count()) + "s";
}

}  // namespace

Error parseWebhookURL(std::string_view text, WebhookURL& out) {
  // The text may carry a password: errors never quote it.
  const std::string bad = "the -incident-webhook URL ";
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(bad + "is not a URL (expected http://host:port/path)");
  const boost::urls::url_view u = *parsed;
  WebhookURL w;
  if (u.scheme() == "https") {
    w.tls = true;
  } else if (u.scheme() != "http") {
    return Error(bad + "must begin with http:// or https://");
  }
  if (u.has_fragment()) return Error(bad + "must not carry a fragment");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      w.host = u.host_ipv4_address().to_string();
      w.literal = true;
      break;
    case boost::urls::host_type::ipv6:
      w.host = u.host_ipv6_address().to_string();
      w.literal = true;
      break;
    case boost::urls::host_type::name:
      w.host = u.host_name();
      break;
    default:
      return Error(bad + "names no usable host");
  }
  if (w.host.empty()) return Error(bad + "names no host");
  if (u.has_port()) {
    // port_number() is 0 for a number that does not fit in 16 bits as well as for a plain 0, so
    // 65536 is refused here; the empty check catches a bare colon after the host.
    if (u.port().empty() || u.port_number() == 0) return Error(bad + "has an invalid port");
    w.port = std::to_string(u.port_number());
  } else {
    w.port = w.tls ? "443" : "80";
  }
  const auto path = u.encoded_path();
  w.target = path.empty() ? "/" : std::string(path.data(), path.size());
  const std::string hostPort =
      (w.host.find(':') != std::string::npos ? "[" + w.host + "]" : w.host) + ":" + w.port;
  // Built before the query is added to target, which keeps the query out of shown: for host h over
  // https with path /x and query k=1, target is /x?k=1 while shown ends in h:443/x.
  w.shown = std::string(w.tls ? "https://" : "http://") + hostPort + w.target;
  if (u.has_query()) {
    const auto q = u.encoded_query();
    w.target += "?" + std::string(q.data(), q.size());
  }
  if (u.has_userinfo()) {
    // user() and password() return the percent-decoded text, which is what basic authentication
    // encodes: a password written p%40q is sent as p@q.
    w.authorization =
        "Basic " + base64::encodeStd(std::string(u.user()) + ":" + std::string(u.password()));
  }
  out = std::move(w);
  return Error();
}

std::string webhookSignature(std::string_view secret, std::string_view timestamp,
                             std::string_view body) {
  std::string message;
  message.reserve(timestamp.size() + 1 + body.size());
  message.append(timestamp).append(".").append(body);
  return "sha256=" + crypto::hmacSha256Hex(secret, message);
}

// The sender's working state, used by its thread alone once the constructor has started it. tls
// stays null for an http URL, and also when the TLS setup failed, in which case tlsError says why;
// the counters stay null without a metric set.
struct IncidentWebhook::Impl {
  http::BlockingClient client;
  std::shared_ptr<asio::ssl::context> tls;
  std::string tlsError;
  metrics::Counter* delivered = nullptr;
  metrics::Counter* failed = nullptr;
  metrics::Counter* dropped = nullptr;
  std::minstd_rand jitter{std::random_device{}()};

  // One POST of n; an Error says why it did not count as delivered.
  Error attempt(const WebhookOptions& o, const OutboxNotice& n) {
    // One deadline serves both connecting and the exchange below, so time spent connecting is
    // taken off the time left for the answer.
    const auto deadline = std::chrono::steady_clock::now() + o.attemptTimeout;
    const std::string where = "the webhook at " + o.url.shown;
    if (!client.Connected()) {
      asio::io_context io;
      tcp::resolver resolver(io);
      boost::system::error_code ec;
      auto results = resolver.resolve(o.url.host, o.url.port, ec);
      if (ec) return Error("cannot resolve " + o.url.host + ": " + ec.message());
      std::vector<tcp::endpoint> endpoints;
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      if (Error err = client.Connect(endpoints, std::nullopt, deadline, true)) {
        return Error(http::IsTimeout(err) ? where + " did not accept a connection within " +
                                                secondsText(o.attemptTimeout)
                                          : "cannot reach " + where + ": " + err.text());
      }
      if (o.url.tls) {
        if (!tls) {
          // Without the close, the next attempt could find the connection open, skip this whole
          // block and send in plain text.
          client.Close();
          return Error("no TLS for " + where + ": " + tlsError);
        }
        if (!client.StartTls(*tls, o.url.host, o.url.literal)) {
          client.Close();
          return Error("cannot set up TLS for " + where);
        }
        if (Error err = client.Handshake()) {
          client.Close();
          return Error("TLS with " + where + " failed: " + err.text());
        }
      }
    }
    client.ExpiresAt(deadline);
    // Stamped and signed anew on each attempt, so a notification retried after a long back-off
    // still carries a fresh timestamp.
    const std::string timestamp = std::to_string(Time::now().unixSeconds());
    const std::string signature = webhookSignature(o.secret, timestamp, n.body);
    const std::string host =
        (o.url.host.find(':') != std::string::npos ? "[" + o.url.host + "]" : o.url.host) + ":" +
        o.url.port;
    std::vector<http::ClientHeader> headers = {{"Host", host},
                                               {"User-Agent", "quorix-registry"},
                                               {"Content-Type", "application/json"},
                                               {"X-Quorix-Delivery", n.deliveryID},
                                               {"X-Quorix-Timestamp", timestamp},
                                               {"X-Quorix-Signature", signature}};
    if (!o.url.authorization.empty()) headers.push_back({"Authorization", o.url.authorization});
    const http::ClientRequest req{boost::beast::http::verb::post, o.url.target, headers, n.body};
    http::ClientResponse res;
    Error err = client.Send(req);
    if (!err) err = client.Read(kAnswerLimit, res);
    if (err) {
      // After a timeout a late answer could still arrive, and on a reused connection it would be
      // read as the answer to the next notification.
      client.Close();
      return Error(http::IsTimeout(err)
                       ? where + " did not answer within " + secondsText(o.attemptTimeout)
                       : where + " failed: " + err.text());
    }
    if (!res.keepAlive) client.Close();
    if (res.status < 200 || res.status > 299) {
      return Error(where + " answered " + std::to_string(res.status));
    }
    return Error();
  }

  // The wait after the failures-th failure in a row (from 0): doubling
  // from min up to max, then spread by a fifth either way so that
  // senders that failed together do not retry together.
  std::chrono::milliseconds backoff(const WebhookOptions& o, int failures) {
    auto d = o.minBackoff;
    // With the defaults, 3 earlier failures give 8000 ms, spread to between 6400 and 9600; 9 reach
    // 512000 and are cut to 300000. Stopping at the bound also keeps the doubling from overflowing
    // when failures grows large.
    for (int i = 0; i < failures && d < o.maxBackoff; ++i) d *= 2;
    d = std::min(d, o.maxBackoff);
    const double spread = 0.8 + 0.4 * (static_cast<double>(jitter() - jitter.min()) /
                                       static_cast<double>(jitter.max() - jitter.min()));
    const auto spreadOut = std::chrono::milliseconds(static_cast<int64_t>(d.count() * spread));
    // The clamp narrows the spread at both ends: with the defaults the first wait falls in 1000 to
    // 1200 ms, and the longest in 240000 to 300000.
    return std::clamp(spreadOut, o.minBackoff, o.maxBackoff);
  }
};

IncidentWebhook::IncidentWebhook(Store& store, WebhookOptions options, metrics::MetricSet* metrics,
                                 std::function<void(const WebhookEvent&)> told)
    : store_(store),
      options_(std::move(options)),
      told_(std::move(told)),
      impl_(std::make_unique<Impl>()) {
  // A TLS setup that fails does not stop construction: the reason is kept, and an attempt that
  // reaches the TLS step returns it as its error.
  if (options_.url.tls) {
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      if (options_.caFile.empty()) {
        ctx->set_default_verify_paths(ec);
      } else {
        ctx->load_verify_file(options_.caFile, ec);
      }
      if (ec) {
        impl_->tlsError = "cannot load certificates: " + ec.message();
      } else {
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        ctx->set_verify_mode(asio::ssl::verify_peer);
        impl_->tls = std::move(ctx);
      }
    } catch (const std::exception& e) {
      impl_->tlsError = e.what();
    }
  }
  // The counters' addresses are kept, so the metric set must outlive the sender.
  if (metrics != nullptr) {
    constexpr std::string_view kDeliveries = "quorix_registry_incident_webhook_deliveries_total";
    constexpr std::string_view kHelp =
        "Attempts to deliver incident notifications, by result (delivered or failed).";
    impl_->delivered = &metrics->counter(kDeliveries, kHelp, {{"result", "delivered"}});
    impl_->failed = &metrics->counter(kDeliveries, kHelp, {{"result", "failed"}});
    impl_->dropped = &metrics->counter(
        "quorix_registry_incident_webhook_dropped_total",
        "Incident notifications dropped undelivered because the backlog was full.");
  }
  thread_ = std::thread([this] { loop(); });
}

IncidentWebhook::~IncidentWebhook() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void IncidentWebhook::wake() {
  {
    std::lock_guard lock(mu_);
    // The flag remembers a wake that comes while a round is running: the wait at the round's end
    // sees it and returns at once, unless a back-off is on.
    woken_ = true;
  }
  cv_.notify_all();
}

void IncidentWebhook::loop() {
  Impl& m = *impl_;
  // Long enough for a batch in which every attempt uses its whole timeout: with the default of 10
  // s, 8 attempts and the slack make 110 s.
  const auto lease = options_.attemptTimeout * kBatch + kLeaseSlack;
  const auto stopping = [this] {
    std::lock_guard lock(mu_);
    return stop_;
  };
  int failures = 0;  // in a row
  bool failing = false;
  int64_t failedAttempts = 0;  // since the last delivery
  std::vector<OutboxNotice> batch;
  while (!stopping()) {
    std::chrono::milliseconds wait = options_.poll;
    int64_t dropped = 0;
    // Storage failures are logged by the store; the next round tries again.
    if (store_.trimNotices(options_.maxBacklog, dropped).ok() && dropped > 0) {
      if (m.dropped != nullptr) m.dropped->add(static_cast<uint64_t>(dropped));
      if (told_) told_(WebhookEvent{WebhookEvent::Kind::Dropped, "", dropped});
    }
    if (store_.claimNotices(lease, kBatch, batch).ok()) {
      for (size_t i = 0; i < batch.size(); ++i) {
        const OutboxNotice& n = batch[i];
        // A stop noticed in mid-batch takes the failure path with a marker text, so that claims
        // not yet sent are handed back instead of being held until the lease ends.
        Error err = stopping() ? Error("stopping") : m.attempt(options_, n);
        if (err.ok()) {
          (void)store_.deliveredNotice(n.id);
          if (m.delivered != nullptr) m.delivered->inc();
          if (failing && told_)
            told_(WebhookEvent{WebhookEvent::Kind::Recovered, "", failedAttempts});
          failing = false;
          failures = 0;
          failedAttempts = 0;
          continue;
        }
        // The rest of the batch waits behind the failed one, keeping the
        // order; a sender that stops puts its claims back as they were.
        const bool stop = err.text() == "stopping";
        wait = stop ? std::chrono::milliseconds(0) : m.backoff(options_, failures);
        // If the third of 8 fails, j runs from 2 to 7 and all six are handed back with the same
        // wait, but only the failed one is passed true. On a stop the wait is zero and none is
        // passed true.
        for (size_t j = i; j < batch.size(); ++j) {
          (void)store_.failedNotice(batch[j].id, wait, j == i && !stop);
        }
        if (stop) break;
        if (m.failed != nullptr) m.failed->inc();
        ++failures;
        ++failedAttempts;
        if (!failing && told_) told_(WebhookEvent{WebhookEvent::Kind::Failing, err.text(), 0});
        failing = true;
        break;
      }
      // A full batch suggests that more are waiting, so the next round starts at once instead of
      // after the poll interval.
      if (!failing && batch.size() == static_cast<size_t>(kBatch)) wait = {};
    }
    // New notifications do not cut a back-off short: they queue behind
    // the failed one.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this, failing] { return stop_ || (woken_ && !failing); });
    woken_ = false;
  }
  m.client.Close();
}

}  // namespace qx::registry
