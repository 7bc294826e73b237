/*
 * Runs a fleet of simulated devices against the hubs: prepare loads or creates each device's
 * record, run drives the event loop until it has no work left, and report turns the counters into
 * a SimReport. Each device is a coroutine that picks one step from its record and lets nextAfter
 * decide what follows. Blocking requests go through call to the worker pool and their outcomes are
 * filed back on the loop thread, so the counters and stopping_ need no lock; the idle clients,
 * used on the workers, have one. A code or a block of sequences is put on record before its first
 * use.
 */
#include "internal/deviceagent/simulate.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>

#include "internal/deviceagent/flows.h"
#include "internal/deviceagent/miner_drift.h"
#include "internal/deviceagent/miners.h"
#include "internal/deviceagent/state_dir.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

enum PhaseIndex { kEnroll, kProof, kSample, kPhases };

// Sequences a device record reserves at a time.
constexpr uint64_t kReserved = 64;
constexpr const char* kPhaseNames[kPhases] = {"enroll", "session proof", "sample"};

// Latencies and outcomes of one kind of request.
struct Phase {
  uint64_t attempted = 0, ok = 0;
  std::vector<double> all, recent;  // milliseconds; recent: since the last live line
  std::map<std::string, uint64_t> failures;
  std::string firstError;
};

// Takes the element at index floor(q * n), held to the last one: of 10 values, 0.5 gives index 5
// and 0.99 gives 9. nth_element finds it without a full sort but reorders v, so its arrival order
// is lost.
double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto i =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// The loopback source of device i's bootstrap requests, so that the hub's
// per-client rate window sees one client per device, as it would in a real
// fleet: 127.x.y.z from 127.1.0.1 on.
std::string sourceFor(std::size_t i) {
  const std::size_t perB = 250 * 256;
  return "127." + std::to_string(1 + i / perB) + "." + std::to_string((i % perB) / 250) + "." +
         std::to_string(1 + i % 250);
}

// A small, fixed snapshot: a site LAN and its default route.
protocol::NetworkSnapshot siteSnapshot() {
  protocol::NetworkSnapshot s;
  s.Addresses = std::vector<std::string>{"192.168.1.10/24"};
  s.Routes = std::vector<routing::Route>{};
  return s;
}

// One device's state. Both generators are seeded from the run's seed and the index, so devices
// differ from one another while each repeats its own draws under the same seed.
struct Device {
  std::size_t index = 0, hub = 0;
  DeviceRecord record;
  asio::steady_timer timer;
  DriftingMiners miners;
  std::mt19937_64 rng;
  unsigned failures = 0;  // in a row
  uint64_t lastSent = 0;  // the highest sequence sent; record.Sent is the one reserved

  Device(asio::io_context& loop, std::size_t i, std::size_t minerCount, uint64_t seed)
      : index(i), timer(loop), miners(minerCount, seed * 1000003 + i), rng(seed * 7919 + i) {}
};

class Simulation {
 public:
  // Keeps a reference to o, so the options must outlive the simulation. Codes are keyed by digest
  // because a device record stores its code's digest, from which codeFor must find the code again.
  Simulation(const SimOptions& o) : o_(o), pool_(o.workers), snapshot_(siteSnapshot()) {
    gateway_.key = o.gatewayKey;
    for (std::size_t i = 0; i < o.codes.size(); ++i) codes_[crypto::sha256Hex(o.codes[i])] = i;
    clients_.resize(o.hubs.size());
    for (auto& c : clients_) c = std::make_unique<Clients>();
  }

  Error prepare() {
    if (Error err = dir_.open(o_.stateDir)) return err;
    for (std::size_t i = 0; i < o_.devices; ++i) {
      auto d = std::make_unique<Device>(loop_, i, o_.miners, o_.seed);
      // With 3 hubs, devices 0 to 4 go to hubs 0, 1, 2, 0, 1. The record does not decide this, so
      // a resumed run with another number of hubs can move a device.
      d->hub = i % o_.hubs.size();
      bool found = false;
      if (Error err = dir_.loadDevice(i, d->record, found)) return err;
      // The whole reserved block counts as spent: after a crash it is not known how much of it was
      // sent.
      d->lastSent = d->record.Sent;
      if (!found) {
        if (Error err = newDeviceState({}, "sim-" + std::to_string(i + 1), o_.hubs[d->hub].text(),
                                       d->record.Device))
          return err;
      }
      devices_.push_back(std::move(d));
    }
    return {};
  }

  void run(SimReport& out) {
    start_ = lastLive_ = Steady::now();
    // The coroutines are only queued here and start with loop_.run() below, which returns once
    // nothing is pending. A run with a duration therefore lasts until its end timer fires or a
    // signal stops it, even when every device has ended sooner.
    for (auto& d : devices_) asio::co_spawn(loop_, device(*d), asio::detached);
    if (o_.duration.count() > 0) {
      endTimer_.expires_after(o_.duration);
      endTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) stop();
      });
    }
    if (o_.handleSignals) {
      signals_.add(SIGINT);
      signals_.add(SIGTERM);
      signals_.async_wait([this](boost::system::error_code ec, int) {
        // stop() cancels this wait as well; without the test, a run ended by its duration would be
        // reported as interrupted.
        if (ec) return;
        interrupted_ = true;
        stop();
      });
    }
    if (o_.live && o_.liveEvery.count() > 0) asio::co_spawn(loop_, liveLines(), asio::detached);
    if (o_.revokeShare > 0 && o_.revoke) asio::co_spawn(loop_, revoker(), asio::detached);
    loop_.run();
    pool_.join();
    // Back to what was really sent, so that a resumed run leaves no gap;
    // one sync for the whole directory instead of one per device.
    for (auto& d : devices_) {
      if (d->record.CodeDigest.empty()) continue;
      d->record.Sent = d->lastSent;
      note(dir_.saveDevice(d->index, d->record, false));
    }
    note(dir_.sync());
    report(out);
  }

 private:
  struct Clients {
    std::mutex mu;
    std::vector<std::unique_ptr<HubClient>> idle;
  };

  // The flag is set before the timers are cancelled, so that the coroutines they wake find it set
  // and end. Requests in flight are not cut short: their coroutines see the flag once the answer
  // is in.
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    for (auto& d : devices_) d->timer.cancel();
    endTimer_.cancel();
    liveTimer_.cancel();
    revokeTimer_.cancel();
    signals_.cancel();
  }

  // The first failure of the state directory is reported at the end.
  void note(const Error& err) {
    if (err && stateError_.empty()) stateError_ = err.text();
  }

  ClientOptions clientOptions() const {
    ClientOptions c;
    c.timeout = o_.timeout;
    return c;
  }

  // A kept client of hub h, or a new one; given back after one request.
  std::unique_ptr<HubClient> take(std::size_t h) {
    {
      // Called on worker threads, hence the lock; a new client is made outside it. As a worker
      // holds one client at a time and then returns it, a hub gets at most as many kept clients as
      // there are workers.
      std::lock_guard lock(clients_[h]->mu);
      auto& idle = clients_[h]->idle;
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return std::make_unique<HubClient>(o_.hubs[h], clientOptions());
  }
  void giveBack(std::size_t h, std::unique_ptr<HubClient> c) {
    std::lock_guard lock(clients_[h]->mu);
    clients_[h]->idle.push_back(std::move(c));
  }

  // Runs work on a worker thread, timing it, and files the outcome.
  template <class Work>
  asio::awaitable<Error> call(PhaseIndex phase, Work work) {
    double ms = 0;
    // The caller resumes on the loop once the worker is done, so the counts below are touched by
    // one thread only. The clock is read on the worker: waiting for a free worker is not part of
    // the latency.
    Error err = co_await asio::co_spawn(
        pool_,
        [&]() -> asio::awaitable<Error> {
          const auto started = Steady::now();
          Error e = work();
          ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
          co_return e;
        },
        asio::use_awaitable);
    Phase& p = phases_[phase];
    ++p.attempted;
    p.all.push_back(ms);
    p.recent.push_back(ms);
    if (!err) {
      ++p.ok;
    } else {
      const std::string key = failureKey(err.text());
      ++p.failures[key];
      ++refusals_[key];
      ++recentRefusals_[key];
      if (p.firstError.empty()) p.firstError = err.text();
    }
    co_return err;
  }

  asio::awaitable<void> sleep(Device& d, std::chrono::milliseconds wait) {
    // stop() can only cancel a wait that has begun. If it ran while this device's request was in
    // flight, a wait started now would hold up the end of the run, by up to a minute with the
    // default cap.
    if (stopping_) co_return;
    d.timer.expires_after(wait);
    boost::system::error_code ec;
    co_await d.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The code device d enrols with: the one it was given before (a retry
  // of the same enrollment), or the next one never handed out, recorded as
  // used before it is sent. Empty when none is left.
  std::string codeFor(Device& d) {
    DeviceRecord& r = d.record;
    // A digest whose code is not among this run's codes gives an empty result, and the device ends
    // as stuck rather than taking a second code.
    if (!r.CodeDigest.empty()) {
      auto it = codes_.find(r.CodeDigest);
      return it == codes_.end() ? std::string() : o_.codes[it->second];
    }
    for (; nextCode_ < o_.codes.size(); ++nextCode_) {
      const std::string digest = crypto::sha256Hex(o_.codes[nextCode_]);
      if (dir_.codeUsed(digest)) continue;
      // Marked in the directory first, then in the device's record: a crash between the two wastes
      // a code but does not hand it out twice. If marking fails, nextCode_ stays, so the next
      // device tries the same code again.
      if (Error err = dir_.markCodeUsed(digest)) {
        note(err);
        return {};
      }
      r.CodeDigest = digest;
      note(dir_.saveDevice(d.index, r, true));
      return o_.codes[nextCode_++];
    }
    return {};
  }

  // With renewBefore at 60 s, a session with 61 s left is fresh; one with 60 s or less is not, and
  // the device proves again before it samples.
  bool sessionFresh(const State& s) const {
    if (!s.Session) return false;
    return Time::now().add(o_.renewBefore).before(s.Session->Expires);
  }

  // One step per round, chosen from the record: no lease means enrol, no fresh session means
  // prove, otherwise sample. A success needs no explicit transition, as the next round finds the
  // new lease or session. A record already marked revoked ends the device before its first
  // request.
  asio::awaitable<void> device(Device& d) {
    DeviceRecord& r = d.record;
    const auto interval = o_.interval;
    std::uniform_int_distribution<int64_t> spread(0, interval.count());
    // The first samples are spread over one interval; after that each comes
    // an interval later, give or take a tenth.
    auto due = Steady::now() + std::chrono::milliseconds(spread(d.rng));
    std::uniform_int_distribution<int64_t> jitter(-interval.count() / 10, interval.count() / 10);
    while (!stopping_ && !r.Revoked) {
      Step step = Step::Sample;
      Error err;
      if (!r.Device.Lease) {
        step = Step::Enroll;
        const std::string code = codeFor(d);
        if (code.empty()) {
          stuck_.push_back(r.Device.DeviceID + ": no unused enrollment code");
          co_return;
        }
        const HubURL& hub = o_.hubs[d.hub];
        ClientOptions c = clientOptions();
        // A loopback source can only reach a loopback hub, so it is set for those alone. It is
        // also why enrollment makes its own client: those from take() are shared between devices.
        if (hub.host.rfind("127.", 0) == 0) c.source = sourceFor(d.index);
        err = co_await call(kEnroll, [&] {
          HubClient client(hub, c);
          protocol::Lease lease;
          return enroll(client, r.Device, code, snapshot_, lease);
        });
        // Synced at once, since the code has been spent on this lease; a session lost in a crash
        // costs only a new proof, so its save below is not synced.
        if (!err) note(dir_.saveDevice(d.index, r, true));
      } else if (!sessionFresh(r.Device)) {
        step = Step::Proof;
        err = co_await call(kProof, [&] {
          auto client = take(d.hub);
          protocol::Session session;
          Error e = openSession(*client, r.Device, gateway_, session);
          giveBack(d.hub, std::move(client));
          return e;
        });
        if (!err) note(dir_.saveDevice(d.index, r, false));
      } else {
        const auto now = Steady::now();
        if (now < due) {
          // Back to the top after the wait, since the session may have gone stale or the run may
          // have been stopped meanwhile.
          co_await sleep(d, std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
          continue;
        }
        const uint64_t sequence = std::max(d.lastSent, r.Device.Sequence) + 1;
        if (sequence > kMaxSequence) {
          stuck_.push_back(r.Device.DeviceID + ": sequence numbers used up");
          co_return;
        }
        const Time at = Time::now().utc();
        const protocol::Telemetry sample = makeSample(
            sequence, at,
            d.miners.next(at, std::chrono::duration_cast<std::chrono::seconds>(interval)));
        std::string body;
        // Encoded here for the ledger's digest, and before the sequence is spent, so a sample that
        // cannot be encoded uses none up.
        if (Error e = json::encode(sample, body)) {
          stuck_.push_back(r.Device.DeviceID + ": " + e.text());
          co_return;
        }
        // The sequence is spent before it is sent: a sample whose answer
        // was lost may have been stored, so no later one reuses it. The
        // record reserves a block of sequences at a time, so that a crash
        // costs a gap, never a reuse, without a write per sample.
        d.lastSent = sequence;
        // A new device sends 1 and reserves up to 64, then reserves again only at 65, up to 128.
        // After a crash at 10 it resumes from 65; after an orderly stop, where run writes back 10,
        // from 11.
        if (sequence > r.Sent) {
          r.Sent = sequence + kReserved - 1;
          note(dir_.saveDevice(d.index, r, false));
        }
        err = co_await call(kSample, [&] {
          auto client = take(d.hub);
          protocol::Acknowledgement ack;
          Error e = sendSample(*client, r.Device, gateway_, sample, ack);
          giveBack(d.hub, std::move(client));
          return e;
        });
        if (!err) {
          ++acknowledged_;
          note(dir_.appendLedger({r.Device.DeviceID, sequence, crypto::sha256Hex(body)}));
          // Counted from the last due time, not from now, so that request time does not slow the
          // rate. A failed sample leaves due alone, so after the back-off a new sample with a new
          // sequence goes out at once.
          due += interval + std::chrono::milliseconds(jitter(d.rng));
          // After a long wait, go on from now rather than in a burst.
          if (due < Steady::now() - interval) due = Steady::now();
        }
      }
      switch (nextAfter(step, err.text())) {
        case Next::Proceed:
          d.failures = 0;
          break;
        case Next::NewSession:
          r.Device.Session.reset();
          // Straight away the first time; a hub that keeps refusing new
          // sessions is waited for like any other.
          if (d.failures++ > 0) co_await sleep(d, backOff(o_.backOff, d.failures - 1, d.rng));
          break;
        case Next::BackOff:
          // The count before this failure is passed: 0 for the first, so 0 to 500 ms by default,
          // then 0 to 1000 ms.
          co_await sleep(d, backOff(o_.backOff, d.failures++, d.rng));
          break;
        case Next::LongBackOff:
          ++d.failures;
          co_await sleep(d, longBackOff(o_.backOff, d.rng));
          break;
        case Next::GiveUp:
          // nextAfter answers GiveUp for enrollment only. The record keeps its code's digest, so a
          // resumed run tries the same code again.
          stuck_.push_back(r.Device.DeviceID + ": " +
                           std::string(kPhaseNames[step == Step::Enroll ? kEnroll : kProof]) +
                           " refused " + err.text());
          co_return;
        case Next::Revoked:
          // Kept on record, so that a resumed run leaves this device alone.
          r.Revoked = true;
          r.Device.Session.reset();
          note(dir_.saveDevice(d.index, r, true));
          revoked_.push_back(r.Device.DeviceID);
          co_return;
      }
    }
  }

  // Revokes the chosen share of the devices one by one over the middle
  // third of the run (from 30 s on, one a second, without a duration).
  asio::awaitable<void> revoker() {
    std::vector<std::size_t> order(devices_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937_64 rng(o_.seed ^ 0x5eed);
    std::shuffle(order.begin(), order.end(), rng);
    // A share of 0.25 of 10 devices is 2.5 and rounds to 3. In a 60 s run the first is revoked at
    // 20 s and the others follow 6666 ms apart, plus the time each call takes.
    const auto count = static_cast<std::size_t>(
        std::llround(o_.revokeShare * static_cast<double>(devices_.size())));
    order.resize(std::min(count, order.size()));
    const auto first = o_.duration.count() > 0 ? o_.duration / 3 : std::chrono::milliseconds(30000);
    const auto gap = o_.duration.count() > 0 && !order.empty()
                         ? (o_.duration / 3) / static_cast<int64_t>(order.size())
                         : std::chrono::milliseconds(1000);
    boost::system::error_code ec;
    revokeTimer_.expires_after(first);
    co_await revokeTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    for (std::size_t i : order) {
      if (stopping_) co_return;
      Device& d = *devices_[i];
      // Passed over without a wait and without a substitute, so fewer devices than the share may
      // be revoked in this run.
      if (d.record.RevokeAsked || !d.record.Device.Lease) continue;
      const std::string id = d.record.Device.DeviceID;
      Error err = co_await asio::co_spawn(
          pool_, [&]() -> asio::awaitable<Error> { co_return o_.revoke(id); }, asio::use_awaitable);
      if (err) {
        ++refusals_["revoke failed"];
        if (revokeError_.empty()) revokeError_ = err.text();
      } else {
        // Only the request is recorded. The device goes on and learns of it from a refused sample,
        // which is when Revoked is set.
        d.record.RevokeAsked = true;
        note(dir_.saveDevice(d.index, d.record, true));
        revokeAsked_.push_back(id);
      }
      revokeTimer_.expires_after(gap);
      co_await revokeTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::size_t withSession() const {
    std::size_t n = 0;
    for (const auto& d : devices_) n += d->record.Device.Session.has_value() && !d->record.Revoked;
    return n;
  }

  asio::awaitable<void> liveLines() {
    boost::system::error_code ec;
    uint64_t lastAcked = 0;
    while (!stopping_) {
      liveTimer_.expires_after(o_.liveEvery);
      co_await liveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping_) break;
      const auto now = Steady::now();
      // Measured rather than taken as liveEvery, since a line can come late when the loop is busy.
      const double window = std::chrono::duration<double>(now - lastLive_).count();
      lastLive_ = now;
      char head[160];
      std::snprintf(
          head, sizeof head, "simulate %.0fs: %zu/%zu devices with a session, %.1f samples/s",
          std::chrono::duration<double>(now - start_).count(), withSession(), devices_.size(),
          window > 0 ? static_cast<double>(acknowledged_ - lastAcked) / window : 0.0);
      lastAcked = acknowledged_;
      std::string line = head;
      for (int p = 0; p < kPhases; ++p) {
        auto& recent = phases_[p].recent;
        if (recent.empty()) continue;
        char part[120];
        std::snprintf(part, sizeof part, "; %s p50 %.1f p99 %.1f ms", kPhaseNames[p],
                      quantile(recent, 0.5), quantile(recent, 0.99));
        line += part;
        recent.clear();
      }
      line += "; refusals: ";
      if (recentRefusals_.empty()) line += "none";
      bool firstCode = true;
      for (const auto& [code, n] : recentRefusals_) {
        line += (firstCode ? "" : ", ") + code + " " + std::to_string(n);
        firstCode = false;
      }
      recentRefusals_.clear();
      line += "\n";
      std::fputs(line.c_str(), o_.live);
      std::fflush(o_.live);
    }
  }

  void report(SimReport& out) {
    SimReport r;
    r.Devices = devices_.size();
    for (const auto& d : devices_) r.Enrolled += d->record.Device.Lease.has_value();
    r.WithSession = withSession();
    r.Acknowledged = acknowledged_;
    // Read after the last requests have finished and the records are saved, so the rates cover
    // that time as well.
    r.Seconds = std::chrono::duration<double>(Steady::now() - start_).count();
    r.SamplesPerSecond = r.Seconds > 0 ? static_cast<double>(acknowledged_) / r.Seconds : 0;
    r.Interrupted = interrupted_;
    for (int i = 0; i < kPhases; ++i) {
      Phase& p = phases_[i];
      PhaseReport pr;
      pr.Name = kPhaseNames[i];
      pr.Attempted = p.attempted;
      pr.OK = p.ok;
      pr.Seconds = r.Seconds;
      pr.PerSecond = r.Seconds > 0 ? static_cast<double>(p.ok) / r.Seconds : 0;
      pr.P50Ms = quantile(p.all, 0.50);
      pr.P90Ms = quantile(p.all, 0.90);
      pr.P99Ms = quantile(p.all, 0.99);
      pr.MaxMs = p.all.empty() ? 0 : *std::max_element(p.all.begin(), p.all.end());
      pr.Failures = p.failures;
      pr.FirstError = p.firstError;
      r.Phases.push_back(std::move(pr));
    }
    r.Refusals = refusals_;
    r.RevokeAsked = revokeAsked_;
    r.Revoked = revoked_;
    r.Stuck = stuck_;
    if (!stateError_.empty()) r.Stuck.push_back("state directory: " + stateError_);
    if (!revokeError_.empty()) r.Stuck.push_back("revoke: " + revokeError_);
    out = std::move(r);
  }

  const SimOptions& o_;
  StateDir dir_;
  // Declared before the timers, the signal set and the devices, which are built on it and must be
  // destroyed before it.
  asio::io_context loop_;
  asio::thread_pool pool_;
  asio::steady_timer endTimer_{loop_}, liveTimer_{loop_}, revokeTimer_{loop_};
  asio::signal_set signals_{loop_};
  Gateway gateway_;
  protocol::NetworkSnapshot snapshot_;
  std::map<std::string, std::size_t> codes_;  // digest -> index in o_.codes
  std::size_t nextCode_ = 0;
  std::vector<std::unique_ptr<Clients>> clients_;
  std::vector<std::unique_ptr<Device>> devices_;
  Phase phases_[kPhases];
  std::map<std::string, uint64_t> refusals_, recentRefusals_;
  std::vector<std::string> revokeAsked_, revoked_, stuck_;
  std::string stateError_, revokeError_;
  uint64_t acknowledged_ = 0;
  bool stopping_ = false, interrupted_ = false;
  Steady::time_point start_, lastLive_;
};

}  // namespace

// The simulation relies on these bounds: prepare takes a remainder by the number of hubs, and the
// jitter ranges need a positive interval. Too few codes is not refused here; devices left without
// one end as stuck.
Error checkSimOptions(const SimOptions& o) {
  if (o.hubs.empty()) return Error("simulate needs at least one --hub");
  if (o.devices == 0 || o.devices > kMaxSimDevices)
    return Error("--devices must lie between 1 and " + std::to_string(kMaxSimDevices));
  if (o.miners > kMaxMiners) return Error("--miners must be at most " + std::to_string(kMaxMiners));
  if (o.workers == 0 || o.workers > kMaxSimWorkers)
    return Error("--workers must lie between 1 and " + std::to_string(kMaxSimWorkers));
  if (o.interval.count() <= 0) return Error("--interval must be positive");
  if (o.stateDir.empty()) return Error("simulate needs --state-dir");
  if (o.gatewayKey.empty()) return Error("simulate needs the gateway key (--gateway-key-file)");
  // Written as a negation so that NaN, for which both comparisons are false, is refused too.
  if (!(o.revokeShare >= 0 && o.revokeShare <= 1))
    return Error("--revoke-share must lie between 0 and 1");
  if (o.revokeShare > 0 && !o.revoke) return Error("--revoke-share needs --registry-db");
  return {};
}

// out is written once, at the end of run, and is left as it was when an Error is returned.
Error runSimulation(const SimOptions& options, SimReport& out) {
  if (Error err = checkSimOptions(options)) return err;
  Simulation sim(options);
  if (Error err = sim.prepare()) return err;
  sim.run(out);
  return {};
}

std::string formatSimReport(const SimReport& r) {
  std::string s;
  char line[512];
  std::snprintf(line, sizeof line,
                "simulated %llu devices for %.1f s%s: %llu enrolled, %llu with a session, %llu "
                "samples acknowledged (%.1f/s)\n",
                static_cast<unsigned long long>(r.Devices), r.Seconds,
                r.Interrupted ? " (interrupted)" : "", static_cast<unsigned long long>(r.Enrolled),
                static_cast<unsigned long long>(r.WithSession),
                static_cast<unsigned long long>(r.Acknowledged), r.SamplesPerSecond);
  s += line;
  std::snprintf(line, sizeof line, "%-14s %13s %8s %8s %8s %8s  %s\n", "phase", "ok/attempted",
                "p50 ms", "p90 ms", "p99 ms", "max ms", "refusals");
  s += line;
  for (const PhaseReport& p : r.Phases) {
    std::string refusals;
    for (const auto& [code, n] : p.Failures)
      refusals += (refusals.empty() ? "" : ", ") + code + " " + std::to_string(n);
    if (refusals.empty()) refusals = "none";
    const std::string okOf = std::to_string(p.OK) + "/" + std::to_string(p.Attempted);
    std::snprintf(line, sizeof line, "%-14s %13s %8.2f %8.2f %8.2f %8.2f  %s\n", p.Name.c_str(),
                  okOf.c_str(), p.P50Ms, p.P90Ms, p.P99Ms, p.MaxMs, refusals.c_str());
    s += line;
    // A code is in the refusals column already, so only a failure that is not a code gets its own
    // line.
    if (!p.FirstError.empty() && !isCode(p.FirstError))
      s += "  first failure: " + p.FirstError + "\n";
  }
  s += "revoked by this run: " + std::to_string(r.RevokeAsked.size()) +
       "; refused as revoked: " + std::to_string(r.Revoked.size()) + "\n";
  for (const std::string& why : r.Stuck) s += "stuck: " + why + "\n";
  return s;
}

}  // namespace qx::agent
