/*
 * Limits logins with two tables of failure counts, one by account and one by address, each entry
 * keeping its window's start. failed() adds to both tables, succeeded() drops one account, and
 * wait() gives the longer of the two delays. Passed windows have no timer: they go when their key
 * is looked up or when a full table needs room. The private helpers that touch the tables expect
 * mu_ to be held.
 */
#include "internal/registry/admin/login_throttle.h"

#include <algorithm>

namespace qx::registry::admin {

LoginThrottle::LoginThrottle(ThrottleOptions options) : options_(std::move(options)) {}

Time LoginThrottle::now() const { return options_.now ? options_.now() : Time::now(); }

LoginThrottle::Count* LoginThrottle::live(std::unordered_map<std::string, Count>& table,
                                          const std::string& key, Time at) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  // A window is over at exactly its full length, not just after it.
  if (at.sub(it->second.since) >= options_.window) {
    table.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::chrono::seconds LoginThrottle::left(const Count* c, int limit, Time at) const {
  if (c == nullptr || c->failures < limit) return std::chrono::seconds(0);
  const auto rest = options_.window - at.sub(c->since);
  // Rounded up: a client that waits as told is let in.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(rest));
}

std::chrono::seconds LoginThrottle::wait(std::string_view account, std::string_view address) {
  const Time at = now();
  std::lock_guard lock(mu_);
  const Count* a = live(accounts_, std::string(account), at);
  // This is a separate table, so the lookup can't erase the entry a points to.
  const Count* b = live(addresses_, std::string(address), at);
  return std::max(left(a, options_.perAccount, at), left(b, options_.perAddress, at));
}

void LoginThrottle::add(std::unordered_map<std::string, Count>& table, const std::string& key,
                        Time at) {
  if (Count* c = live(table, key, at)) {
    // since stays as it was, so further failures don't lengthen the window.
    ++c->failures;
    return;
  }
  if (table.size() >= options_.capacity) makeRoom(table, at);
  table[key] = Count{1, at};
}

void LoginThrottle::makeRoom(std::unordered_map<std::string, Count>& table, Time at) {
  std::erase_if(table, [&](const auto& kv) { return at.sub(kv.second.since) >= options_.window; });
  // With a capacity of 0 the size test always holds; the check for empty ends the loop before
  // min_element returns end().
  while (!table.empty() && table.size() >= options_.capacity) {
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& x, const auto& y) {
      return x.second.since.before(y.second.since);
    });
    table.erase(oldest);
  }
}

void LoginThrottle::failed(std::string_view account, std::string_view address) {
  const Time at = now();
  std::lock_guard lock(mu_);
  add(accounts_, std::string(account), at);
  add(addresses_, std::string(address), at);
}

void LoginThrottle::succeeded(std::string_view account) {
  std::lock_guard lock(mu_);
  accounts_.erase(std::string(account));
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return accounts_.size() + addresses_.size();
}

}  // namespace qx::registry::admin
