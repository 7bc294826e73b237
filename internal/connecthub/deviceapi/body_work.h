// Where the work on a device request's body is done, and what it may cost.
//
// Decoding a 32 MiB body takes tens of milliseconds: done on an I/O thread it
// would stall every other connection of that thread. Bodies above
// kInlineBody are therefore decoded (and relays written) on the device API's
// worker pool while the request's coroutine waits; smaller ones are worked on
// inline, where a hop to another thread and back would cost more than it
// spares.
//
// The decoded records of one body, and the text written from them, may take
// bodyBudget(size) bytes: about the body's size again, so that no shape of
// body costs more than about twice its size while it is worked on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/platform/core/context.h"
#include "internal/platform/work/pool.h"

namespace qx::devices {

// Bodies up to this size are worked on inline (see the device API bench for
// the hop's cost against the decoding rate).
inline constexpr std::size_t kInlineBody = std::size_t{64} << 10;

// Threads of the worker pool: at most this many bodies are worked on at once,
// whatever the number of request slots.
inline constexpr unsigned kBodyWorkers = 2;

// Heap memory left idle by large bodies that is kept for the next ones:
// about what one relay at a time frees (its body and the text written from
// it), so that one large body after another writes into pages already there
// rather than faulting in fresh ones. Beyond it, all idle memory goes back to
// the system once a large body's request has ended (see work::IdleMemory).
inline constexpr std::size_t kKeepIdle = std::size_t{128} << 20;

// The memory budget of one body's decoded records and written text.
inline constexpr std::size_t kBodyBudgetBase = std::size_t{16} << 20;
inline std::size_t bodyBudget(std::size_t bodySize) { return kBodyBudgetBase + bodySize; }

// Runs fn on pool when the body is large, inline otherwise. Nothing when ctx
// is cancelled while waiting: the client has gone, and nobody reads the
// answer. fn must own what it uses.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> onBody(work::Pool& pool,
                                                                       Context ctx,
                                                                       std::size_t bodySize, F fn) {
  if (bodySize <= kInlineBody) co_return fn();
  co_return co_await pool.run(std::move(ctx), std::move(fn));
}

}  // namespace qx::devices
