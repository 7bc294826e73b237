// In-memory Request and Response, for testing handlers without sockets.
// Either can be held inside its body read or its answer on a timer the test
// owns, to keep a request in flight while the test looks at the rest.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/handler.h"

namespace qx::http {

class FakeRequest final : public Request {
 public:
  // method and target as on a request line; target in origin form.
  FakeRequest(std::string method, std::string target);

  std::string body;  // what readBody() gives (subject to its limit)
  std::string remote = "192.0.2.1:1234";
  std::vector<std::pair<std::string, std::string>> headers;
  Context ctx;
  // readBody first waits on this timer until it fires or is cancelled.
  boost::asio::steady_timer* bodyGate = nullptr;
  bool bodyFails = false;  // readBody fails as for a client that aborts
  int bodyReads = 0;
  std::size_t bodyLimit = 0;  // the limit the last readBody was given

  // The same settings in one expression.
  FakeRequest& from(std::string address) {
    remote = std::move(address);
    return *this;
  }
  FakeRequest& set(std::string_view name, std::string value) {
    headers.emplace_back(name, std::move(value));
    return *this;
  }
  FakeRequest& withBody(std::string text) {
    body = std::move(text);
    return *this;
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view rawPath() const override { return rawPath_; }
  std::string_view path() const override { return path_; }
  bool hasQuery() const override { return hasQuery_; }
  std::string_view rawQuery() const override { return rawQuery_; }
  std::string_view header(std::string_view name) const override;
  bool hasHeader(std::string_view name) const override;
  std::string_view remoteAddr() const override { return remote; }
  Context context() const override { return ctx; }
  boost::asio::awaitable<Body> readBody(std::size_t limit) override;
  // Here unless the body is held on its gate or fails.
  bool bodyArrived() const override { return bodyGate == nullptr && !bodyFails && bodyReads == 0; }

 private:
  std::string method_, target_, rawPath_, path_, rawQuery_;
  bool hasQuery_ = false;
};

class FakeResponse final : public Response {
 public:
  int status = 0;
  std::string body;
  // Header values as they were when send() was called.
  std::vector<std::pair<std::string, std::string>> headers;
  int sends = 0;
  // send waits on this timer, until it fires or is cancelled, before the
  // answer counts as written.
  boost::asio::steady_timer* sendGate = nullptr;

  void setHeader(std::string_view name, std::string_view value) override;
  std::string_view header(std::string_view name) const override;
  boost::asio::awaitable<void> send(int status, std::string body) override;
  bool sent() const override { return sends > 0; }
};

// Runs handler on a private io_context until it is done.
void serveFake(const Handler& handler, FakeRequest& req, FakeResponse& res);

}  // namespace qx::http
