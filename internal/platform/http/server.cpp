// The public face of the server: construction, listen/serve, graceful
// shutdown and immediate close. The connection itself lives in conn.h, the
// listening side in listener.h.
#include "internal/platform/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "internal/platform/http/conn.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/listener.h"
#include "internal/platform/http/server_state.h"

namespace qx::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

Server::State::State(std::vector<asio::io_context*> ctxs, bool strands, ServerOptions o, Handler h)
    : contexts(std::move(ctxs)),
      strands(strands),
      io(*contexts.front()),
      opts(std::move(o)),
      handler(std::move(h)),
      headerBudget(opts.headerBudget ? opts.headerBudget
                                     : std::make_shared<MemoryBudget>(kDefaultHeaderBudget)),
      acceptStrand(asio::make_strand(io)),
      acceptor(acceptStrand) {}

Server::State::Placement Server::State::nextPlacement() {
  const std::size_t i = next++ % contexts.size();
  asio::any_io_executor ex = strands ? asio::any_io_executor(asio::make_strand(*contexts[i]))
                                     : contexts[i]->get_executor();
  return {std::move(ex), pollers[i].get()};
}

bool Server::State::add(Conn* c) {
  std::lock_guard lock(mu);
  if (closed) return false;
  conns.insert(c);
  return true;
}

void Server::State::remove(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

void Server::State::stopAcceptingLocked() {
  closed = true;
  shuttingDown = true;
  asio::post(acceptStrand, [self = shared_from_this()] {
    error_code ec;
    self->acceptor.close(ec);
  });
}

void Server::State::stopPollers() {
  for (auto& p : pollers) p->stop();
}

void Server::State::forEachConnLocked(const std::function<void(std::shared_ptr<Conn>)>& fn) {
  for (Conn* c : conns) {
    // A connection being destroyed waits for mu in its destructor; skip it.
    if (auto sp = c->lock()) fn(std::move(sp));
  }
}

Error Server::State::makePollers() {
  for (asio::io_context* ctx : contexts) {
    Poller::Dispatch dispatch;
    if (!strands) {
      // The poller and its connections share one thread, and a connection
      // ends only between batches: the tag is always live.
      dispatch = [](void* tag, std::uint32_t events) { static_cast<Conn*>(tag)->onEvents(events); };
    } else {
      // Threads differ: find the connection under the lock and hand the
      // events to its strand.
      dispatch = [weak = weak_from_this()](void* tag, std::uint32_t events) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Conn> c;
        {
          std::lock_guard lock(self->mu);
          if (self->conns.count(static_cast<Conn*>(tag)) != 0) c = static_cast<Conn*>(tag)->lock();
        }
        if (!c) return;
        auto ex = c->executor();
        asio::post(ex, [c = std::move(c), events] { c->onEvents(events); });
      };
    }
    asio::any_io_executor ex = strands ? asio::any_io_executor(asio::make_strand(*ctx))
                                       : asio::any_io_executor(ctx->get_executor());
    auto p = Poller::make(ex, std::move(dispatch));
    if (!p) return Error(std::string("epoll: ") + std::strerror(errno));
    pollers.push_back(std::move(p));
  }
  return {};
}

Server::Server(asio::io_context& io, ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(std::vector<asio::io_context*>{&io}, true, std::move(options),
                                     std::move(handler))) {
  setupError_ = state_->makePollers();
}

Server::Server(IoPool& pool, ServerOptions options, Handler handler)
    : state_([&] {
        std::vector<asio::io_context*> contexts;
        for (std::size_t i = 0; i < pool.contexts(); ++i) contexts.push_back(&pool.context(i));
        return std::make_shared<State>(std::move(contexts), pool.layout() == IoPool::Layout::Shared,
                                       std::move(options), std::move(handler));
      }()) {
  setupError_ = state_->makePollers();
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws; that ends the process
Server::~Server() {
  close();
  // Connections end as soon as their handlers return; give them a moment so
  // that the handler's own objects are not torn down under them.
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, std::chrono::seconds(2), [&] {
    return state_->conns.empty() && (!state_->serving || state_->acceptDone);
  });
}

Error Server::listen() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return Error(kServerClosed);
  if (s.listening) return Error("http: server is already listening");
  if (setupError_) return setupError_;
  if (Error e = openListener(s)) return e;
  s.listening = true;
  return {};
}

std::string Server::address() const {
  std::lock_guard lock(state_->mu);
  return state_->bound;
}

Error Server::serve() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return Error(kServerClosed);
    if (!s.listening) return Error("http: serve called before listen");
    if (s.serving) return Error("http: server is already serving");
    s.serving = true;
  }
  for (auto& p : s.pollers) p->start();
  asio::co_spawn(s.acceptStrand, acceptLoop(state_), asio::detached);
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.acceptDone; });
  return s.acceptResult;
}

Error Server::listenAndServe() {
  if (Error e = listen()) return e;
  return serve();
}

void Server::stopAccepting() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.closed) s.stopAcceptingLocked();
}

Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.closed) s.stopAcceptingLocked();
  // Idle connections are closed now and again on every pass: a connection
  // that finishes a request sees the shutdown and closes itself.
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    const auto now = Clock::now();
    s.forEachConnLocked([](std::shared_ptr<Conn> c) {
      auto ex = c->executor();
      asio::post(ex, [c = std::move(c)] { c->closeIfIdle(); });
    });
    if (s.conns.empty()) return {};
    if (now >= deadline) return Error(kDeadlineExceeded);
    s.cv.wait_until(lock, std::min(deadline, now + interval));
    interval = std::min(interval * 2, std::chrono::milliseconds(500));
  }
}

void Server::close() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.closed) s.stopAcceptingLocked();
  s.forEachConnLocked([](std::shared_ptr<Conn> c) {
    auto ex = c->executor();
    asio::post(ex, [c = std::move(c)] { c->forceClose(); });
  });
  s.stopPollers();
}

}  // namespace qx::http
