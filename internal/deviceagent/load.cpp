/*
 * Drives simulated devices through four timed phases and renders the result as a table. runLoad
 * checks the options, probes the hub, creates the device states and then hands each phase to
 * Runner, which starts the workers, joins them and merges their tallies. Devices are split among
 * workers by index, so a phase needs no locks around them. The phases must keep their order: only
 * an enrolled device is asked for its proofs, and only one with a session sends samples.
 */
#include "internal/deviceagent/load.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "internal/deviceagent/flows.h"
#include "internal/deviceagent/miners.h"
#include "internal/deviceagent/snapshot.h"
#include "internal/platform/core/time.h"

namespace qx::agent {
namespace {

using Clock = std::chrono::steady_clock;

// One simulated device.
struct SimDevice {
  State state;
  std::string source;  // its own loopback address for bootstrap requests
  // Set by the enroll phase and read by both proof phases; a device that failed or was skipped
  // stays false and is passed over.
  bool enrolled = false;
  bool session = false;
};

// What one worker measured in one phase.
struct Tally {
  // Each worker writes only its own Tally, so counting takes no lock; phase reads them after the
  // workers have ended.
  uint64_t attempted = 0, ok = 0;
  std::vector<double> latencies;  // milliseconds
  std::map<std::string, uint64_t> failures;
  std::string firstError;
};

// The loopback address 127.1.x.y of device i (i < 64000).
std::string sourceFor(std::size_t i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// A small, fixed snapshot: a site LAN and its default route.
protocol::NetworkSnapshot siteSnapshot() {
  protocol::NetworkSnapshot s;
  s.Addresses = std::vector<std::string>{"192.168.1.10/24"};
  routing::Route r;
  r.Family = "inet";
  r.TableID = 254;
  r.TableName = "main";
  r.Destination = "0.0.0.0/0";
  r.Gateway = "192.168.1.1";
  r.Device = "eth0";
  r.Type = "unicast";
  r.Source = std::string(kCollectedSource);
  s.Routes = std::vector<routing::Route>{r};
  s.Rules = std::vector<routing::Rule>{};
  s.Configured = std::vector<std::string>{};
  return s;
}

// Base options for every client of the run, the probe included, so none of them can be set up
// without the loopback restriction.
ClientOptions loopbackClient(const LoadOptions& o) {
  ClientOptions c;
  c.timeout = o.timeout;
  c.loopbackOnly = true;
  return c;
}

class Runner {
 public:
  // Keeps a reference to the options, which must outlive the Runner. The deadline starts counting
  // here, after the probe and the key generation.
  Runner(const LoadOptions& o) : o_(o), end_(Clock::now() + o.deadline) {}

  bool expired() {
    if (Clock::now() < end_) return false;
    // Several workers may store this at once, hence the atomic. It is set only when someone asks
    // after the end, so a run whose last request merely finishes late is not marked.
    deadlineReached = true;
    return true;
  }

  // Runs work(worker, tally) on every worker and merges the tallies.
  PhaseReport phase(std::string name, const std::function<void(std::size_t, Tally&)>& work) {
    // Sized once before the threads start, so the references handed to the workers stay valid.
    std::vector<Tally> tallies(o_.workers);
    const auto start = Clock::now();
    {
      // Leaving this block joins every jthread. The elapsed time and the tallies may be read only
      // after that.
      std::vector<std::jthread> threads;
      for (std::size_t w = 0; w < o_.workers; ++w)
        threads.emplace_back([&, w] { work(w, tallies[w]); });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    PhaseReport p;
    p.Name = std::move(name);
    p.Seconds = seconds;
    std::vector<double> all;
    for (Tally& t : tallies) {
      p.Attempted += t.attempted;
      p.OK += t.ok;
      all.insert(all.end(), t.latencies.begin(), t.latencies.end());
      for (const auto& [k, v] : t.failures) p.Failures[k] += v;
      // First in worker order, not in time: worker 0's first failure wins over an earlier one of
      // worker 3.
      if (p.FirstError.empty()) p.FirstError = t.firstError;
    }
    // Counts successes only: 90 of 100 operations succeeding in 3 seconds give 30 per second.
    p.PerSecond = seconds > 0 ? static_cast<double>(p.OK) / seconds : 0;
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
      if (all.empty()) return 0.0;
      // Takes the element at index floor(q * n) of the sorted list without interpolating. With 10
      // latencies, p50 is index 5 and p99 is index 9, the maximum.
      return all[std::min(all.size() - 1,
                          static_cast<std::size_t>(q * static_cast<double>(all.size())))];
    };
    p.P50Ms = at(0.50);
    p.P90Ms = at(0.90);
    p.P99Ms = at(0.99);
    p.MaxMs = all.empty() ? 0 : all.back();
    return p;
  }

  // Times one operation and files its outcome.
  static bool measure(Tally& t, const std::function<Error()>& op) {
    const auto start = Clock::now();
    const Error err = op();
    // Recorded before the outcome is looked at, so failed operations, timeouts included, count in
    // the percentiles. One operation may span several requests, as a restore proof does.
    t.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++t.attempted;
    if (!err) {
      ++t.ok;
      return true;
    }
    ++t.failures[failureKey(err.text())];
    if (t.firstError.empty()) t.firstError = err.text();
    return false;
  }

  // The source address belongs to the client, so bootstrap phases need a new HubClient for each
  // device, while the exchange phases share one per worker.
  ClientOptions bootstrapClient(const SimDevice& d) const {
    ClientOptions c = loopbackClient(o_);
    c.source = d.source;
    return c;
  }
  ClientOptions exchangeClient() const { return loopbackClient(o_); }

  std::atomic<bool> deadlineReached{false};

 private:
  const LoadOptions& o_;
  Clock::time_point end_;
};

}  // namespace

Error checkLoadOptions(const LoadOptions& o) {
  if (o.devices == 0 || o.devices > kMaxLoadDevices)
    return Error("--devices must lie between 1 and " + std::to_string(kMaxLoadDevices));
  if (o.samples > kMaxLoadSamples)
    return Error("--samples must lie between 0 and " + std::to_string(kMaxLoadSamples) +
                 " (the hub admits 120 requests per device and minute)");
  if (o.workers == 0 || o.workers > kMaxLoadWorkers)
    return Error("--workers must lie between 1 and " + std::to_string(kMaxLoadWorkers) +
                 " (the hub serves 16 device requests at once)");
  if (o.miners > kMaxMiners) return Error("--miners must be at most " + std::to_string(kMaxMiners));
  if (o.deadline.count() <= 0 || o.deadline > std::chrono::hours(1))
    return Error("--max-seconds must lie between 1 and 3600");
  // Device i uses codes[i]; surplus codes are accepted and left unused.
  if (o.codes.size() < o.devices)
    return Error("the codes file holds " + std::to_string(o.codes.size()) + " codes; " +
                 std::to_string(o.devices) + " devices need one each");
  if (o.gatewayKey.empty()) return Error("the load run needs the gateway key (--gateway-key-file)");
  return {};
}

Error runLoad(const LoadOptions& o, LoadReport& out) {
  if (Error err = checkLoadOptions(o)) return err;
  // The first request checks that the hub is on loopback before anything
  // else is sent.
  {
    HubClient probe(o.hub, loopbackClient(o));
    Reply r;
    // The reply itself is not examined; only an Error from post stops the run here.
    if (Error err = probe.post("/", "", {}, r)) return err;
  }

  // Sized up front and never resized, since workers hold references into it. All key pairs are
  // made here, outside the timed phases.
  std::vector<SimDevice> devices(o.devices);
  for (std::size_t i = 0; i < o.devices; ++i) {
    if (Error err =
            newDeviceState({}, "load-" + std::to_string(i + 1), o.hub.text(), devices[i].state))
      return err;
    devices[i].source = sourceFor(i);
  }
  const protocol::NetworkSnapshot snapshot = siteSnapshot();
  const Gateway gateway{o.gatewayKey};
  Runner run(o);

  LoadReport report;
  report.Hub = o.hub.text();
  report.Devices = o.devices;
  report.Samples = o.samples;
  report.Workers = o.workers;
  report.Miners = o.miners;

  // Device i belongs to worker i % workers in every phase.
  auto mine = [&](std::size_t w, const std::function<void(SimDevice&, std::size_t)>& f) {
    // With 8 workers, worker 2 gets devices 2, 10, 18 and so on. No two workers share a device, so
    // its state and flags need no lock, and the join between phases makes them visible to the next
    // owner.
    for (std::size_t i = w; i < devices.size(); i += o.workers) f(devices[i], i);
  };

  report.Phases.push_back(run.phase("enroll", [&](std::size_t w, Tally& t) {
    mine(w, [&](SimDevice& d, std::size_t i) {
      // Checked before each operation, never during one: a request already under way runs on until
      // it completes or times out.
      if (run.expired()) return;
      HubClient hub(o.hub, run.bootstrapClient(d));
      protocol::Lease lease;
      d.enrolled =
          Runner::measure(t, [&] { return enroll(hub, d.state, o.codes[i], snapshot, lease); });
    });
  }));

  report.Phases.push_back(run.phase("restore proof", [&](std::size_t w, Tally& t) {
    mine(w, [&](SimDevice& d, std::size_t) {
      // The enrolled test comes first, so skipped devices do not mark the deadline as reached.
      if (!d.enrolled || run.expired()) return;
      HubClient hub(o.hub, run.bootstrapClient(d));
      protocol::Lease lease;
      Runner::measure(t, [&] { return restore(hub, d.state, lease); });
    });
  }));

  report.Phases.push_back(run.phase("session proof", [&](std::size_t w, Tally& t) {
    HubClient hub(o.hub, run.exchangeClient());
    mine(w, [&](SimDevice& d, std::size_t) {
      if (!d.enrolled || run.expired()) return;
      protocol::Session session;
      d.session = Runner::measure(t, [&] { return openSession(hub, d.state, gateway, session); });
    });
  }));

  report.Phases.push_back(run.phase("sample", [&](std::size_t w, Tally& t) {
    HubClient hub(o.hub, run.exchangeClient());
    // Samples form the outer loop: a worker sends sample 1 for all its devices before sample 2 for
    // any. Each device thus sees its sequence rise, with its requests spread out.
    for (std::size_t s = 1; s <= o.samples; ++s) {
      mine(w, [&](SimDevice& d, std::size_t) {
        if (!d.session || run.expired()) return;
        const Time at = Time::now().utc();
        const protocol::Telemetry sample = makeSample(s, at, syntheticMiners(o.miners, s, at));
        protocol::Acknowledgement ack;
        Runner::measure(t, [&] { return sendSample(hub, d.state, gateway, sample, ack); });
      });
    }
  }));

  report.DeadlineReached = run.deadlineReached;
  out = std::move(report);
  return {};
}

// Builds the table line by line; the heading and the phase rows use the same column widths, so
// change both together.
std::string formatLoadReport(const LoadReport& r) {
  std::string s;
  char line[512];
  std::snprintf(line, sizeof line,
                "load against %s: %llu devices, %llu samples each (%llu miners), %llu workers%s\n",
                r.Hub.c_str(), static_cast<unsigned long long>(r.Devices),
                static_cast<unsigned long long>(r.Samples),
                static_cast<unsigned long long>(r.Miners),
                static_cast<unsigned long long>(r.Workers),
                r.DeadlineReached ? " (stopped at the deadline)" : "");
  s += line;
  std::snprintf(line, sizeof line, "%-14s %13s %9s %11s %8s %8s %8s %8s  %s\n", "phase",
                "ok/attempted", "seconds", "per second", "p50 ms", "p90 ms", "p99 ms", "max ms",
                "refusals");
  s += line;
  for (const PhaseReport& p : r.Phases) {
    std::string refusals;
    for (const auto& [code, n] : p.Failures) {
      if (!refusals.empty()) refusals += ", ";
      refusals += code + " " + std::to_string(n);
    }
    // Only failed attempts appear here; devices passed over in a phase show up merely as a lower
    // attempted count.
    if (refusals.empty()) refusals = "none";
    const std::string okOf = std::to_string(p.OK) + "/" + std::to_string(p.Attempted);
    std::snprintf(line, sizeof line, "%-14s %13s %9.3f %11.1f %8.2f %8.2f %8.2f %8.2f  %s\n",
                  p.Name.c_str(), okOf.c_str(), p.Seconds, p.PerSecond, p.P50Ms, p.P90Ms, p.P99Ms,
                  p.MaxMs, refusals.c_str());
    s += line;
    // A text that is itself a code is left out; anything else is printed in full below the row,
    // outside the fixed buffer.
    if (!p.FirstError.empty() && !isCode(p.FirstError))
      s += "  first failure: " + p.FirstError + "\n";
  }
  return s;
}

}  // namespace qx::agent
