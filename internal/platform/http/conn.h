// Conn: one server connection's request loop. It reads a request head, checks
// it, runs the handler, reads or drains the body, answers, and goes on with
// the next request while the connection may be kept; graceful shutdown and
// immediate close reach it through closeIfIdle() and forceClose().
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/http/conn_io.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request_head.h"
#include "internal/platform/http/response_head.h"
#include "internal/platform/http/server_state.h"

namespace qx::http {

class Conn;

class RequestImpl final : public Request {
 public:
  explicit RequestImpl(Conn& c) : c_(c) {}
  std::string_view method() const override;
  std::string_view target() const override;
  std::string_view rawPath() const override;
  std::string_view path() const override;
  bool hasQuery() const override;
  std::string_view rawQuery() const override;
  std::string_view header(std::string_view name) const override;
  bool hasHeader(std::string_view name) const override;
  std::string_view remoteAddr() const override;
  Context context() const override;
  boost::asio::awaitable<Body> readBody(std::size_t limit) override;
  bool bodyArrived() const override;

 private:
  Conn& c_;
};

class ResponseImpl final : public Response {
 public:
  explicit ResponseImpl(Conn& c) : c_(c) {}
  void setHeader(std::string_view name, std::string_view value) override;
  std::string_view header(std::string_view name) const override;
  boost::asio::awaitable<void> send(int status, std::string body) override;
  bool sent() const override;

 private:
  Conn& c_;
};

class Conn final : public ConnIo {
 public:
  Conn(std::shared_ptr<Server::State> srv, std::string remote, Server::State::Placement place);
  ~Conn() override;

  // Runs the connection until it ends; the socket must have been adopted.
  static boost::asio::awaitable<void> start(std::shared_ptr<Conn> self);

  // The connection, or null once it is being destroyed.
  std::shared_ptr<Conn> lock() { return std::static_pointer_cast<Conn>(weak_from_this().lock()); }

  // On the executor: closes the socket at once; a running handler sees its
  // context cancelled and its later writes fail.
  void forceClose();
  // On the executor, during graceful shutdown: closes the connection unless
  // a request is under way. A request whose bytes have already arrived is
  // under way, even if the connection has not read them yet.
  void closeIfIdle();
  // On the executor: bytes of memory the connection holds for its buffers.
  std::size_t retainedBytes() const;

  // ---- what RequestImpl and ResponseImpl see ----
  const Head& head() const { return head_; }
  std::string_view path() const {
    return rq_.frame.decodedPath ? std::string_view(pathBuf_) : rq_.frame.target.rawPath;
  }
  const TargetParts& targetParts() const { return rq_.frame.target; }
  std::string_view remote() const { return remote_; }
  Context context();
  boost::asio::awaitable<Body> readBody(std::size_t limit);
  bool bodyArrived() const;
  boost::asio::awaitable<void> send(int status, std::string body);
  bool sent() const { return rq_.answer != AnswerState::Unsent; }
  void setHeader(std::string_view name, std::string_view value) {
    if (!sent()) outFields_.set(name, value);
  }
  std::string_view responseHeader(std::string_view name) const { return outFields_.get(name); }

 private:
  enum class State { New, Active, Idle };
  enum class HeadResult { Ok, NeedMore, Bad, TooLarge };

  // Where the request's body stands. Refused and Failed leave input unread
  // or cut in the middle, so the connection ends after the answer.
  enum class BodyState {
    Untaken,  // the handler has not asked for it (it may have come with the head)
    Taking,   // being read ("100 Continue" sent first when the client waits for it)
    Taken,    // read whole
    Refused,  // its length was over the handler's limit: left unread
    Failed,   // cut: over the limit, too slow, broken, or "100 Continue" failed
  };
  // Where the answer stands. Whether the connection is kept is decided when
  // the answer is written, since its head says so.
  enum class AnswerState { Unsent, SentKeep, SentClose, WriteFailed };
  // The handler and what the connection learns of the peer meanwhile.
  enum class HandlerState {
    Idle,      // not running
    Running,   // running, input not watched yet
    Watching,  // running with the body read: readiness reads ahead
    PeerGone,  // the peer ended or broke the stream; stays so after the handler
  };

  // Everything that belongs to one request, made afresh for each.
  struct Exchange {
    RequestFrame frame;
    Clock::time_point readDeadline = kNever;  // for the whole request, body included
    BodyState body = BodyState::Untaken;
    AnswerState answer = AnswerState::Unsent;
    HandlerState handler = HandlerState::Idle;
    std::optional<Context> ctx;
  };

  boost::asio::awaitable<void> run();
  void beginRequest();
  HeadResult parseHead();
  void endRequest();
  boost::asio::awaitable<BodyStatus> pumpBody();
  boost::asio::awaitable<bool> drainBody();
  // Reads and drops input for a while (at most maxBytes) after the answer,
  // so that closing does not reset the connection under the answer.
  boost::asio::awaitable<void> linger(std::size_t maxBytes);
  // Whether the connection ends after this request's answer: before the
  // answer, from what is known now; after it, what the answer said, or a body
  // that failed since.
  bool closesAfterAnswer() const;
  ConnectionField connectionField() const;
  void finish();

  // Once the body is read, readiness events make us read ahead while the
  // handler runs: the end of the stream or an error cancels the request's
  // context; bytes of a next request are kept in the buffer.
  void onReadable() override {
    if (rq_.handler == HandlerState::Watching) watchRead();
  }
  void maybeStartWatch();
  void watchRead();

  const std::shared_ptr<Server::State> srv_;
  const ServerOptions& opts_;
  const Clock::time_point acceptedAt_;
  const std::string remote_;
  std::atomic<State> state_{State::New};

  Head head_;
  BodySink sink_;
  std::optional<RequestParser> parser_;
  std::string pathBuf_;
  Exchange rq_;
  RequestImpl req_;
  ResponseImpl res_;

  OutFields outFields_;
  std::string out_;
  DateCache date_;
};

}  // namespace qx::http
