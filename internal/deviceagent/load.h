// The load generator: many simulated devices driven through every phase
// against a hub on loopback, to measure what the hub and its registry
// sustain together.
//
// Each phase runs on a fixed set of worker threads, one request at a time
// per worker, and is timed on its own: enrollments, restore proofs
// (challenge + restore), session proofs (challenge + session) and samples.
// Bootstrap requests of device i come from a loopback source address of its
// own (127.1.x.y), as separate devices would, so the hub's per-client rate
// window sees one client per device; exchange requests come through the
// gateway stand-in and are counted per device address by the hub.
//
// Everything is bounded: devices, samples per device (the hub admits 120
// requests per client and minute, so at most 118 samples after the two
// session requests), workers (the hub serves 16 requests at once), and an
// overall deadline after which no new request starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/deviceagent/hub_client.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/fields.h"

namespace qx::agent {

inline constexpr std::size_t kMaxLoadDevices = 10000;
inline constexpr std::size_t kMaxLoadSamples = 118;
inline constexpr std::size_t kMaxLoadWorkers = 16;

struct LoadOptions {
  HubURL hub;
  std::string gatewayKey;
  std::vector<std::string> codes;  // one unused enrollment code per device
  std::size_t devices = 10;
  std::size_t samples = 10;  // per device
  std::size_t workers = 8;
  std::size_t miners = 8;  // per sample
  std::chrono::seconds deadline{300};
  std::chrono::milliseconds timeout{10000};
};

struct PhaseReport {
  std::string Name;
  uint64_t Attempted = 0;
  uint64_t OK = 0;
  double Seconds = 0;
  double PerSecond = 0;                               // OK / Seconds
  double P50Ms = 0, P90Ms = 0, P99Ms = 0, MaxMs = 0;  // per operation
  std::map<std::string, uint64_t> Failures;           // by failureKey (flows.h)
  std::string FirstError;                             // the first failure's text
};

struct LoadReport {
  std::string Hub;
  uint64_t Devices = 0, Samples = 0, Workers = 0, Miners = 0;
  bool DeadlineReached = false;
  std::vector<PhaseReport> Phases;
};

// Checks the options (bounds, loopback, one code per device).
Error checkLoadOptions(const LoadOptions& options);

// Runs the four phases. An Error only when the run could not start; refused
// requests are counted in the report.
Error runLoad(const LoadOptions& options, LoadReport& out);

// The report as an aligned table.
std::string formatLoadReport(const LoadReport& report);

}  // namespace qx::agent

template <>
struct qx::json::Fields<qx::agent::PhaseReport> {
  using P = qx::agent::PhaseReport;
  static constexpr auto list = std::tuple{field("name", &P::Name),
                                          field("attempted", &P::Attempted),
                                          field("ok", &P::OK),
                                          field("seconds", &P::Seconds),
                                          field("per_second", &P::PerSecond),
                                          field("p50_ms", &P::P50Ms),
                                          field("p90_ms", &P::P90Ms),
                                          field("p99_ms", &P::P99Ms),
                                          field("max_ms", &P::MaxMs),
                                          field("failures", &P::Failures),
                                          field("first_error", &P::FirstError, Omit::Empty)};
};

template <>
struct qx::json::Fields<qx::agent::LoadReport> {
  using R = qx::agent::LoadReport;
  static constexpr auto list =
      std::tuple{field("hub", &R::Hub),         field("devices", &R::Devices),
                 field("samples", &R::Samples), field("workers", &R::Workers),
                 field("miners", &R::Miners),   field("deadline_reached", &R::DeadlineReached),
                 field("phases", &R::Phases)};
};
