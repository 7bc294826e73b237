// A value that one thread may replace while others read it: each reader
// holds the version it loaded for as long as it keeps the pointer, so a
// replacement never changes a value under a reader's feet. Meant for rarely
// changed settings (keys re-read on a signal), read on every request.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qx {

template <class T>
class Swappable {
 public:
  explicit Swappable(T value) : value_(std::make_shared<const T>(std::move(value))) {}

  Swappable(const Swappable&) = delete;
  Swappable& operator=(const Swappable&) = delete;

  // The current value; never null.
  [[nodiscard]] std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Makes value the one later loads see.
  void store(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    value_.swap(fresh);
  }

 private:
  // A plain lock rather than std::atomic<std::shared_ptr>: held for a
  // pointer copy, uncontended but for a reload, and a lock the thread
  // sanitizer understands (libstdc++'s atomic shared_ptr hides its lock in a
  // pointer bit).
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace qx
