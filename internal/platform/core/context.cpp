/*
 * Ties a function to the context's stop state through a heap-held std::stop_callback, which cannot
 * move itself, so that the returned subscription can.
 */
#include "internal/platform/core/context.h"

namespace qx {

Context::Subscription Context::subscribe(std::function<void()> fn) const {
  Subscription sub;
  sub.callback_ = std::make_unique<Subscription::Callback>(source_.get_token(), std::move(fn));
  return sub;
}

}  // namespace qx
