// Failed logins counted per account and per client address, so that
// guessing passwords is slow whoever guesses: past a limit within a window,
// a login is refused without its password being checked until the window
// that began with the first failure has passed.
//
// The counts live in this process's memory, not in the database: several
// registry processes each allow their own share, and a restart forgets. That
// is acceptable for a brake on guessing (the limits are far below what makes
// a guess likely), and spares every failure a database write. The table has
// a fixed capacity: when full, windows that have passed go first, then the
// oldest window, so a flood of made-up names costs memory no more than the
// cap (and may push an account's count out, which the address limit
// still catches).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/core/time.h"

namespace qx::registry::admin {

struct ThrottleOptions {
  int perAccount = 5;   // failures per account within window
  int perAddress = 20;  // failures per client address within window
  std::chrono::nanoseconds window = std::chrono::minutes(15);
  std::size_t capacity = 10000;  // accounts, and addresses, remembered at most
  std::function<Time()> now;     // empty: Time::now
};

class LoginThrottle {
 public:
  explicit LoginThrottle(ThrottleOptions options);

  // How long until a login of this account from this address may be tried;
  // zero when it may be now.
  [[nodiscard]] std::chrono::seconds wait(std::string_view account, std::string_view address);
  // Counts a failed login.
  void failed(std::string_view account, std::string_view address);
  // A successful login forgives the account's failures (not the address's).
  void succeeded(std::string_view account);

  // Accounts and addresses held now (for tests of the cap).
  std::size_t size() const;

 private:
  struct Count {
    int failures = 0;
    Time since;  // the window's start: the first failure in it
  };
  Time now() const;
  // The count of key, reset when its window has passed; nullptr when none.
  Count* live(std::unordered_map<std::string, Count>& table, const std::string& key, Time at);
  void add(std::unordered_map<std::string, Count>& table, const std::string& key, Time at);
  std::chrono::seconds left(const Count* c, int limit, Time at) const;
  void makeRoom(std::unordered_map<std::string, Count>& table, Time at);

  const ThrottleOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Count> accounts_, addresses_;
};

}  // namespace qx::registry::admin
