// A value that one thread may replace while others read it: each reader
// holds the version it loaded for as long as it keeps the pointer, so a
// replacement never changes a value under a reader's feet. Meant for rarely
// changed settings (keys re-read on a signal), read on every request.
#pragma once

#include <atomic>
#include <memory>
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
    return value_.load(std::memory_order_acquire);
  }

  // Makes value the one later loads see.
  void store(T value) {
    value_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace qx
