// Waiter: the completion of one wait for readiness, kept until the poller,
// the deadline or a close wakes it. The handler lives in storage of its own,
// so a wait allocates nothing.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace qx::http {

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { reset(); }

  explicit operator bool() const { return held_ != nullptr; }
  // Which wait is held: a wake-up posted for an earlier wait must not
  // complete a later one.
  std::uint64_t generation() const { return generation_; }

  template <class Handler>
  void hold(Handler&& h) {
    reset();
    ++generation_;
    using Impl = Held<std::decay_t<Handler>>;
    if constexpr (sizeof(Impl) <= sizeof(storage_) && alignof(Impl) <= alignof(std::max_align_t)) {
      held_ = new (storage_) Impl(std::forward<Handler>(h));
      inPlace_ = true;
    } else {
      held_ = new Impl(std::forward<Handler>(h));
      inPlace_ = false;
    }
  }
  // Runs the handler of wait `generation` with ec and forgets it. The
  // handler is moved out and its storage freed first: running it resumes
  // the waiting coroutine, which may begin its next wait at once.
  void complete(std::uint64_t generation, boost::system::error_code ec) {
    Base* b = held_;
    if (b == nullptr || generation != generation_) return;
    held_ = nullptr;
    b->release(inPlace_, ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void release(bool inPlace, boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Held final : Base {
    explicit Held(H&& h) : handler(std::move(h)) {}
    void release(bool inPlace, boost::system::error_code ec) override {
      H local(std::move(handler));
      if (inPlace) {
        this->~Held();
      } else {
        delete this;
      }
      std::move(local)(ec);
    }
    H handler;
  };
  void reset() {
    if (held_ == nullptr) return;
    if (inPlace_) {
      held_->~Base();
    } else {
      delete held_;
    }
    held_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[96];
  Base* held_ = nullptr;
  bool inPlace_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace qx::http
