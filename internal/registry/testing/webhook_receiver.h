// A webhook receiver for tests: an HTTP server on loopback that records
// every request and answers each with the status the test chooses. It can
// go down and come back on the same port, as a receiver restarted by its
// operator.
#pragma once

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"

namespace qx::registry {

class WebhookReceiver {
 public:
  struct Request {
    std::string target, delivery, timestamp, signature, authorization, contentType, body;
  };
  // The status for the n-th request (from 0); 200 when empty.
  using Answer = std::function<int(const Request&, int n)>;

  explicit WebhookReceiver(Answer answer = {}) : answer_(std::move(answer)) {}
  ~WebhookReceiver() { down(); }

  // Listens (on port, or any free one the first time) and serves.
  Error up() {
    http::ServerOptions o;
    o.address = "127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<http::Server>(
        io_.context(), o, [this](http::Request& q, http::Response& r) { return handle(q, r); });
    if (Error err = server_->listen()) return err;
    const std::string addr = server_->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving_ = std::thread([this] { (void)server_->serve(); });
    return Error();
  }
  // Closes the listener and every connection: attempts are refused.
  void down() {
    if (!server_) return;
    server_->close();
    serving_.join();
    server_.reset();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until n requests came in; false on timeout.
  bool awaitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  boost::asio::awaitable<void> handle(http::Request& q, http::Response& r) {
    http::Body body = co_await q.readBody(1 << 20);
    Request got{std::string(q.target()),
                std::string(q.header("X-Quorix-Delivery")),
                std::string(q.header("X-Quorix-Timestamp")),
                std::string(q.header("X-Quorix-Signature")),
                std::string(q.header("Authorization")),
                std::string(q.header("Content-Type")),
                std::move(body.data)};
    int status = 200;
    {
      std::lock_guard lock(mu_);
      if (answer_) status = answer_(got, static_cast<int>(received_.size()));
      received_.push_back(std::move(got));
    }
    cv_.notify_all();
    co_await r.send(status, "");
  }

  Answer answer_;
  http::IoPool io_{1};
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> received_;
};

}  // namespace qx::registry
