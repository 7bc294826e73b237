#include "internal/platform/core/context.h"

#include <map>
#include <mutex>
#include <vector>

namespace qx {

struct Context::Subscription::State {
  std::mutex mu;
  bool cancelled = false;
  unsigned long next = 1;
  std::map<unsigned long, std::function<void()>> callbacks;
};

Context::Context() : state_(std::make_shared<Subscription::State>()) {}

bool Context::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

void Context::cancel() const {
  std::map<unsigned long, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : run) fn();
}

Context::Subscription Context::subscribe(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      sub.state_ = state_;
      sub.id_ = state_->next++;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Subscription old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
}

}  // namespace qx
