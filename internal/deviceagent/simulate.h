// The device simulator: many devices in one process, each with its own keys,
// lease, session and sequence numbers, driven as well-made devices against
// one or several hubs until the run's duration ends or it is interrupted.
//
// Every device is a coroutine on one event loop; it never has two requests
// in flight. Its requests are carried by a small pool of worker threads
// (the agent's hub client is a blocking one), so the loop only decides and
// waits. Each device enrols with a code of its own, proves, and then sends a
// sample every interval (with jitter) about its drifting miners, renewing
// its session before it expires and answering refusals as refusal_policy.h
// says. Everything it must remember is kept in a state directory
// (state_dir.h), so a stopped run resumes: an enrolled device proves again
// and goes on from its last sequence, and no code is handed out twice.
//
// On stop (duration over, or SIGINT/SIGTERM) no new request starts, the ones
// in flight finish, every device is saved and the report is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/deviceagent/hub_client.h"
#include "internal/deviceagent/load.h"
#include "internal/deviceagent/refusal_policy.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/fields.h"

namespace qx::agent {

inline constexpr std::size_t kMaxSimDevices = 1000000;
inline constexpr std::size_t kMaxSimWorkers = 64;

struct SimOptions {
  std::vector<HubURL> hubs;  // devices are spread over them in turn
  std::string gatewayKey;    // the gateway stand-in's key
  std::vector<std::string> codes;
  std::string stateDir;
  std::size_t devices = 10;
  std::size_t miners = 10;  // per device
  std::chrono::milliseconds interval{10000};
  std::chrono::milliseconds duration{60000};  // zero: until interrupted
  std::chrono::milliseconds timeout{10000};   // per request
  // A session is renewed this long before it expires.
  std::chrono::milliseconds renewBefore{60000};
  BackOffPolicy backOff;
  std::size_t workers = 8;
  // A share (0 to 1) of the devices revoked through revoke, spread over the
  // middle third of the run; revoke(deviceID) runs on a worker thread.
  double revokeShare = 0;
  std::function<Error(const std::string& deviceID)> revoke;
  // Where the live line goes every liveEvery; null: nowhere.
  std::FILE* live = nullptr;
  std::chrono::milliseconds liveEvery{5000};
  // Stop on SIGINT and SIGTERM (the program; tests stop by duration).
  bool handleSignals = false;
  uint64_t seed = 1;  // jitter and miners; a run repeats with its seed
};

struct SimReport {
  uint64_t Devices = 0;
  uint64_t Enrolled = 0;      // devices holding a lease at the end
  uint64_t WithSession = 0;   // devices holding a session at the end
  uint64_t Acknowledged = 0;  // samples acknowledged in this run
  double Seconds = 0;
  double SamplesPerSecond = 0;
  bool Interrupted = false;
  std::vector<PhaseReport> Phases;           // enroll, session proof, sample
  std::map<std::string, uint64_t> Refusals;  // by failureKey (flows.h)
  std::vector<std::string> RevokeAsked;      // devices the run revoked
  std::vector<std::string> Revoked;          // devices whose sample was refused as revoked
  std::vector<std::string> Stuck;            // devices that could not go on, and why
};

// Checks the options (bounds, hubs, codes file, state directory given).
Error checkSimOptions(const SimOptions& options);

// Runs the fleet. An Error only when the run could not start (state
// directory, records); everything the hubs answered is in the report.
Error runSimulation(const SimOptions& options, SimReport& out);

// The report as text for the operator.
std::string formatSimReport(const SimReport& report);

}  // namespace qx::agent

template <>
struct qx::json::Fields<qx::agent::SimReport> {
  using R = qx::agent::SimReport;
  static constexpr auto list = std::tuple{
      field("devices", &R::Devices),          field("enrolled", &R::Enrolled),
      field("with_session", &R::WithSession), field("acknowledged", &R::Acknowledged),
      field("seconds", &R::Seconds),          field("samples_per_second", &R::SamplesPerSecond),
      field("interrupted", &R::Interrupted),  field("phases", &R::Phases),
      field("refusals", &R::Refusals),        field("revoke_asked", &R::RevokeAsked),
      field("revoked", &R::Revoked),          field("stuck", &R::Stuck)};
};
