// TestHub: a scripted stand-in for the hub's device listener, on loopback,
// for the agent's tests. Each path answers with a scripted status and body
// (optionally after a delay); every request is recorded with the headers the
// agent must send.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"

namespace qx::agent::testing {

// Holds owned copies, so a test can inspect a request after the server has finished with it.
struct Seen {
  std::string path, body, gatewayKey, peer, authorization, remote;
};

struct Answer {
  int status = 200;
  std::string body;
  // Left out of Answer{status, body}, it stays 0 and the answer goes out at once.
  std::chrono::milliseconds delay{0};
};

class TestHub {
 public:
  using Script = std::function<Answer(const Seen&)>;

  TestHub() : pool_(1) {
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, so hubs do not collide; url() gives the address the
    // server reports.
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(
        pool_.context(), o,
        [this](http::Request& req, http::Response& res) { return serve(req, res); });
    // Listening happens before the thread starts, so a failure ends the process before a test step
    // runs.
    if (server_->listen()) std::abort();
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~TestHub() {
    // Must come before the join, which waits for the server's serve() to return.
    server_->close();
    thread_.join();
  }

  std::string url() const { return "http://" + server_->address(); }

  // A second call for the same path replaces the script; a request already in progress keeps the
  // copy it took.
  void on(const std::string& path, Script s) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(s);
  }
  void on(const std::string& path, int status, const std::string& body) {
    on(path, [status, body](const Seen&) { return Answer{status, body}; });
  }
  // Returns a copy, so the test can walk it while further requests are recorded.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  boost::asio::awaitable<void> serve(http::Request& req, http::Response& res) {
    Seen s;
    s.path = std::string(req.path());
    s.gatewayKey = std::string(req.header(devices::kGatewayKeyHeader));
    s.peer = std::string(req.header(devices::kPeerHeader));
    s.authorization = std::string(req.header("Authorization"));
    s.remote = std::string(req.remoteAddr());
    http::Body body = co_await req.readBody(1 << 20);
    s.body = std::move(body.data);
    Script script;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is sent, so a client that has its answer can rely on seen()
      // holding the request.
      seen_.push_back(s);
      if (auto it = scripts_.find(s.path); it != scripts_.end()) script = it->second;
    }
    // Runs on the copy with mu_ released, so a script may call on() or seen() without deadlock.
    Answer a = script ? script(s) : Answer{404, "404 page not found\n"};
    if (a.delay.count() > 0) {
      // The timer suspends this coroutine only; a sleep would block the thread running it.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, a.delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    co_await res.send(a.status, std::move(a.body));
  }

  // Declared before server_, so it is destroyed after the server that uses its context.
  http::IoPool pool_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
};

}  // namespace qx::agent::testing
