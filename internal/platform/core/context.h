// Context: the cancellation of one request. The HTTP server cancels it when
// the client's connection goes away or the server closes the connection;
// outgoing calls made on the request's behalf (the registry client) subscribe
// to it and abandon their work at once.
//
// Copies share one state. cancel() and subscriptions are thread-safe; a
// callback runs on the thread that calls cancel(), or at once inside
// subscribe() when the context is already cancelled. Destroying a
// subscription while its callback runs on another thread waits for the
// callback to finish, so a callback never outlives what it refers to.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace qx {

class Context {
 public:
  class Subscription;

  // A fresh context that is not cancelled.
  Context() = default;

  bool cancelled() const { return source_.stop_requested(); }
  // Cancels the context and runs every subscribed callback once.
  void cancel() const { source_.request_stop(); }

  // Runs fn once when the context is cancelled. The callback is removed when
  // the returned subscription is destroyed.
  [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;

   private:
    friend class Context;
    using Callback = std::stop_callback<std::function<void()>>;
    std::unique_ptr<Callback> callback_;
  };

 private:
  // mutable: request_stop() changes the shared state, not this handle.
  mutable std::stop_source source_;
};

}  // namespace qx
