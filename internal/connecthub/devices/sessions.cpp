// The session store. Tokens are never kept in clear: the table is keyed by
// the SHA-256 digest of the token's text, so a copy of the table's memory
// does not hand out live credentials.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/connecthub/devices/codes.h"
#include "internal/connecthub/devices/device_api.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/netip/addr.h"

namespace qx::devices {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kMaxToken = 256;

}  // namespace

std::string randomTokenFrom(Error (*source)(std::span<uint8_t>)) {
  uint8_t bytes[32];
  if (Error err = source(std::span<uint8_t>(bytes))) {
    // A token from a failed source could be guessed; stopping is the only
    // safe answer. stderr is unbuffered, and _Exit skips destructors that
    // other threads may still depend on.
    std::fprintf(stderr, "quorix-connect-hub: %s\n", err.text().c_str());
    std::_Exit(1);
  }
  return base64::encodeURL(bytes);
}

std::string randomToken() { return randomTokenFrom(crypto::randomBytes); }

std::size_t DeviceAPI::DigestHash::operator()(const Digest& d) const noexcept {
  // The digest is already uniformly spread; its first bytes are the hash.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

sessionLookup DeviceAPI::session(const http::Request& r) {
  const std::string_view auth = r.header("Authorization");
  if (auth.size() < kBearer.size() || auth.substr(0, kBearer.size()) != kBearer) return {};
  const std::string_view token = auth.substr(kBearer.size());
  if (token.empty() || token.size() > kMaxToken) return {};

  const Digest key = crypto::sha256(token);
  // The peer is compared in canonical text, so any way of writing the
  // session's address names it.
  std::string peer;
  if (const auto addr = netip::parseAddr(r.header(kPeerHeader))) addr->appendText(peer);

  std::lock_guard lock(mu);
  auto it = sessions.find(key);
  if (it == sessions.end()) return {};
  sessionLookup out{it->second, false};
  out.valid = !peer.empty() && peer == out.session.Address &&
              options.Now().before(out.session.Expires);
  return out;
}

namespace {

std::pair<int64_t, int32_t> instant(const Time& t) { return {t.unixSeconds(), t.nanos()}; }

}  // namespace

void DeviceAPI::storeSession(std::string_view token, deviceSession session) {
  const Digest key = crypto::sha256(token);
  auto [it, added] = sessions.try_emplace(key, std::move(session));
  if (!added) return;  // a repeated 256-bit digest: keep the first
  expiries.emplace(instant(it->second.Expires), key);
}

void DeviceAPI::expireSessions() {
  // Every session's expiry is in the index, earliest first; the clock is
  // read afresh for each entry examined.
  while (!expiries.empty()) {
    const auto first = expiries.begin();
    const Time expires = Time::fromUnix(first->first.first, first->first.second);
    if (expires.after(options.Now())) break;
    sessions.erase(first->second);
    expiries.erase(first);
  }
}

Error DeviceAPI::issueSession(const protocol::Device& device, protocol::Session& out) {
  std::string token = randomToken();
  const Time expires = options.Now().add(kSessionLifetime).utc();

  std::lock_guard lock(mu);
  expireSessions();
  if (sessions.size() >= kMaxSessions) return Error(codes::kSessionCapacity);
  storeSession(token, deviceSession{device.ID, device.Address, expires});
  out.Token = std::move(token);
  out.Expires = expires;
  return {};
}

void DeviceAPI::purgeDeviceSessions(std::string_view deviceID) {
  std::lock_guard lock(mu);
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.Device == deviceID) {
      expiries.erase({instant(it->second.Expires), it->first});
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qx::devices
