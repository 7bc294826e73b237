// Verifications per second: items_per_second in the output.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "internal/connectprotocol/protocol/signing.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"

namespace qx::protocol {
namespace {

// Measures how fast signed enrollments and challenges are checked. makeSigned builds one of each,
// signed with a freshly generated key, and every benchmark calls it before its timed loop, so key
// generation and signing stay out of the figures. Two benchmarks time a whole check, encoding
// included; the other two time the signature check alone and the enrollment's encoding alone,
// which shows where the time goes.
struct Signed {
  crypto::Ed25519Key key;
  Enrollment enrollment;
  Challenge challenge;
  std::array<uint8_t, 64> challengeSignature{};
};

// A typical enrollment: a few addresses, routes and rules.
Signed makeSigned() {
  Signed s;
  // Only the public half of this second key is used; both signatures come from s.key.
  crypto::Ed25519Key awg;
  if (!crypto::ed25519Generate(s.key).ok() || !crypto::ed25519Generate(awg).ok()) std::abort();
  Enrollment& e = s.enrollment;
  e.DeviceID = "dev-0001";
  e.RequestID = "3f6c1e0a-4b1d-4a8e-9d2b-6e0f5a7c9b12";
  e.Code = std::string(43, 'c');
  e.Name = "Rig <A&B> north hall";
  e.PublicKey = base64::encodeStd(s.key.publicKey);
  e.AWGPublicKey = base64::encodeStd(awg.publicKey);
  e.Networks.Addresses = {"192.168.1.10/24", "fd00::10/64"};
  // Configured is present but empty, while Routes must exist before the loop below can append
  // through it.
  e.Networks.Configured.emplace();
  e.Networks.Routes.emplace();
  for (int i = 0; i < 8; ++i) {
    routing::Route r;
    r.TableID = 254;
    r.TableName = "main";
    r.Destination = "10." + std::to_string(i) + ".0.0/16";
    r.Gateway = "192.168.1.1";
    r.Device = "eth0";
    r.Metric = 100 + i;
    e.Networks.Routes->push_back(r);
  }
  routing::Rule rule;
  rule.Priority = 32766;
  rule.TableID = 254;
  e.Networks.Rules = {rule};
  std::array<uint8_t, 64> sig;
  // Signed once the other fields are filled in, since the signature covers the bytes encoded at
  // this moment.
  if (!crypto::ed25519Sign(s.key, SigningBytes(e), sig).ok()) std::abort();
  e.Signature = base64::encodeStd(sig);

  s.challenge = {"session", "dev-0001", std::string(43, 'n'),
                 Time::fromUnix(1735787045, 500000000)};
  if (!crypto::ed25519Sign(s.key, SigningBytes(s.challenge), s.challengeSignature).ok())
    std::abort();
  return s;
}

void BM_EnrollmentVerify(benchmark::State& state) {
  const Signed s = makeSigned();
  for (auto _ : state) {
    const bool ok = Verify(s.enrollment);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrollmentVerify);

void BM_ChallengeVerify(benchmark::State& state) {
  const Signed s = makeSigned();
  for (auto _ : state) {
    // The signing bytes are built anew in each iteration, so their cost counts here.
    const bool ok =
        crypto::ed25519Verify(s.key.publicKey, SigningBytes(s.challenge), s.challengeSignature);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChallengeVerify);

void BM_Ed25519VerifyOnly(benchmark::State& state) {
  const Signed s = makeSigned();
  // Encoded once ahead of the loop, leaving only the Ed25519 check to be timed.
  const std::string message = SigningBytes(s.challenge);
  for (auto _ : state) {
    const bool ok = crypto::ed25519Verify(s.key.publicKey, message, s.challengeSignature);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyOnly);

void BM_EnrollmentSigningBytes(benchmark::State& state) {
  const Signed s = makeSigned();
  // DoNotOptimize keeps the compiler from dropping the otherwise unused result.
  for (auto _ : state) benchmark::DoNotOptimize(SigningBytes(s.enrollment));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrollmentSigningBytes);

}  // namespace
}  // namespace qx::protocol
