// Context: the cancellation of one request. The HTTP server cancels it when
// the client's connection goes away or the server closes the connection;
// outgoing calls made on the request's behalf (the registry client) subscribe
// to it and abandon their work at once.
//
// Copies share one state. Cancel() and subscriptions are thread-safe; a
// callback runs on the thread that calls Cancel(), or at once inside
// Subscribe() when the context is already cancelled.
#pragma once

#include <functional>
#include <memory>

namespace qx {

class Context {
 public:
  class Subscription;

  // A fresh context that is not cancelled.
  Context();

  bool cancelled() const;
  // Cancels the context and runs every subscribed callback once.
  void cancel() const;

  // Runs fn once when the context is cancelled. The callback is removed when
  // the returned subscription is destroyed, so it never outlives its owner.
  [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
    unsigned long id_ = 0;
  };

 private:
  std::shared_ptr<Subscription::State> state_;
};

}  // namespace qx
