/*
 * Turns a step and its outcome into the device's next action, and draws the random waits for the
 * two kinds of back-off. It keeps no state: the caller counts the failures and owns the generator.
 */
#include "internal/deviceagent/refusal_policy.h"

#include <algorithm>

#include "internal/connectprotocol/protocol/codes.h"

namespace qx::agent {

Next nextAfter(Step step, std::string_view code) {
  if (code.empty()) return Next::Proceed;
  // Stays 0 for text outside the catalogue, so such an outcome matches no test below and ends in
  // BackOff.
  int status = 0;  // no answer, or an answer that is not the hub's
  for (const devices::CodeInfo& c : devices::kCatalogue)
    if (c.text == code) status = c.status;
  if (status == 401) return Next::NewSession;
  if (step == Step::Enroll && status >= 400 && status < 500 && status != 429) return Next::GiveUp;
  const bool revoked = code == devices::codes::kDeviceRevoked;
  if (status == 403 && revoked && step == Step::Sample) return Next::Revoked;
  if (status == 403 && step == Step::Proof &&
      (revoked || code == devices::codes::kChallengeInvalid))
    return Next::LongBackOff;
  return Next::BackOff;
}

std::chrono::milliseconds backOff(const BackOffPolicy& p, unsigned attempt, std::mt19937_64& rng) {
  // 2^20 times any sensible base is past any cap.
  const auto ceiling =
      std::min<std::int64_t>(p.cap.count(), p.base.count() << std::min(attempt, 20u));
  // With the defaults, attempt 3 draws from 0 to 4000 ms, and attempt 7 is held at 60000, as 500 *
  // 2^7 is 64000.
  std::uniform_int_distribution<std::int64_t> d(0, std::max<std::int64_t>(ceiling, 0));
  return std::chrono::milliseconds(d(rng));
}

std::chrono::milliseconds longBackOff(const BackOffPolicy& p, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::int64_t> d(p.longMin.count(),
                                                std::max(p.longMin.count(), p.longMax.count()));
  return std::chrono::milliseconds(d(rng));
}

}  // namespace qx::agent
