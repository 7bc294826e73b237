/*
 * Reads a server's inner figures for tests, asking each connection for its buffer size by a task
 * posted to that connection's executor and keeping the largest answer.
 */
#include "internal/platform/http/testing/server_probe.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "internal/platform/http/conn.h"
#include "internal/platform/http/server_state.h"

namespace qx::http {

namespace asio = boost::asio;

std::size_t ServerProbe::maxRetainedBytes(Server& server) {
  std::vector<std::future<std::size_t>> answers;
  {
    Server::State& s = *server.state_;
    std::lock_guard lock(s.mu);
    s.forEachConnLocked([&](std::shared_ptr<Conn> c) {
      auto done = std::make_shared<std::promise<std::size_t>>();
      answers.push_back(done->get_future());
      // Taken before the capture below moves c away.
      auto ex = c->executor();
      asio::post(ex, [c = std::move(c), done] { done->set_value(c->retainedBytes()); });
    });
  }
  std::size_t most = 0;
  // Waits with the mutex released, so a connection that needs it can still get to its answer. An
  // answer not ready within ten seconds is left out, and no connections give 0.
  for (auto& a : answers) {
    if (a.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      most = std::max(most, a.get());
  }
  return most;
}

std::size_t ServerProbe::headerBudgetUsed(Server& server) {
  return server.state_->headerBudget->used();
}

}  // namespace qx::http
