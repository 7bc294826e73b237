/*
 * Keeps sessions in a hash map for lookup by digest, and beside it a set ordered by expiry, so
 * expired ones are found from its front. Both change together under one mutex: store adds to each,
 * expire and purgeDevice remove from each. Issuing drops expired sessions first, so they take no
 * capacity.
 */
#include "internal/connecthub/stores/memory_session_store.h"
#include "internal/connectprotocol/protocol/codes.h"

#include <cstring>

namespace qx::devices {

namespace {

std::pair<int64_t, int32_t> instant(const Time& t) { return {t.unixSeconds(), t.nanos()}; }

}  // namespace

std::size_t MemorySessionStore::KeyHash::operator()(const SessionKey& d) const noexcept {
  // The digest is already uniformly spread; its first bytes are the hash.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

void MemorySessionStore::store(const SessionKey& key, const deviceSession& session) {
  auto [it, added] = sessions_.try_emplace(key, session);
  if (!added) return;  // a repeated 256-bit digest: keep the first
  expiries_.emplace(instant(it->second.Expires), key);
}

void MemorySessionStore::expire() {
  while (!expiries_.empty()) {
    const auto first = expiries_.begin();
    const Time expires = Time::fromUnix(first->first.first, first->first.second);
    // An expiry equal to the present counts as expired; only a strictly later one ends the loop.
    if (expires.after(now_())) break;
    // The key is read out of the index entry, so that entry must go last.
    sessions_.erase(first->second);
    expiries_.erase(first);
  }
}

boost::asio::awaitable<Error> MemorySessionStore::issue(SessionKey key, deviceSession session) {
  std::lock_guard lock(mu_);
  expire();
  if (sessions_.size() >= capacity_) co_return Error(codes::kSessionCapacity);
  store(key, session);
  co_return Error();
}

boost::asio::awaitable<Error> MemorySessionStore::lookup(SessionKey key,
                                                         std::optional<deviceSession>& out) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  // No clock is read here: a session past its expiry but not yet removed is still handed out.
  if (it != sessions_.end()) out = it->second;
  co_return Error();
}

boost::asio::awaitable<Error> MemorySessionStore::purgeDevice(std::string deviceID) {
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.Device == deviceID) {
      expiries_.erase({instant(it->second.Expires), it->first});
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  co_return Error();
}

boost::asio::awaitable<Error> MemorySessionStore::count(std::size_t& out) {
  // heldNow locks mu_ itself, so it must not be held here.
  out = *heldNow();
  co_return Error();
}

std::optional<std::size_t> MemorySessionStore::heldNow() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace qx::devices
