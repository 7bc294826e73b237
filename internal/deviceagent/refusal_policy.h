// What a simulated device does after each answer: the conduct of a
// well-made device under refusals, kept apart from the I/O so that it can
// be checked case by case.
//
//   401 (the session is gone)            open a new session, then go on
//   429, 503, no answer                  wait: exponential back-off with full
//                                        jitter, then try the same step again
//   403 CONNECT_DEVICE_REVOKED or
//   CONNECT_CHALLENGE_INVALID on the     wait long (tens of seconds): the hub
//   challenge and session paths          answers so while its registry is
//                                        away, so neither is final there
//   403 CONNECT_DEVICE_REVOKED on a      final: the registry's record says the
//   sample                               device is revoked; it stops for good
//   a 4xx refusal of an enrollment       give up: the code or the request
//   (but 401 and 429)                    is bad, and trying again cannot help
//   anything else                        counted, then a normal back-off
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>

namespace qx::agent {

// The step a request belongs to.
enum class Step { Enroll, Proof, Sample };

enum class Next {
  Proceed,      // the request succeeded
  NewSession,   // drop the session and prove again
  BackOff,      // retry after backOff()
  LongBackOff,  // retry after longBackOff()
  Revoked,      // stop for good
  GiveUp,       // stop: the device cannot go on by itself
};

// outcome: empty when the request succeeded, else the flow's error: the
// hub's refusal code, or a sentence when no answer of the hub's came. The
// code's status is the catalogue's.
[[nodiscard]] Next nextAfter(Step step, std::string_view outcome);

struct BackOffPolicy {
  std::chrono::milliseconds base{500};
  std::chrono::milliseconds cap{60000};
  std::chrono::milliseconds longMin{20000}, longMax{40000};
};

// Full jitter: a uniform wait from 0 to min(cap, base * 2^attempt), where
// attempt counts the failures in a row before this one (0 for the first).
[[nodiscard]] std::chrono::milliseconds backOff(const BackOffPolicy& p, unsigned attempt,
                                                std::mt19937_64& rng);
// A uniform wait from longMin to longMax.
[[nodiscard]] std::chrono::milliseconds longBackOff(const BackOffPolicy& p, std::mt19937_64& rng);

}  // namespace qx::agent
