#include "internal/platform/redis/connection.h"

#include <hiredis/hiredis.h>

#include <array>
#include <initializer_list>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qx::redis {

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

}  // namespace

std::string formatArgv(int argc, const char** argv, const std::size_t* lens) {
  char* cmd = nullptr;
  const int n = redisFormatCommandArgv(&cmd, argc, argv, lens);
  std::string out;
  if (n > 0) out.assign(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

Connection::Connection(asio::any_io_executor executor, std::shared_ptr<const ClientOptions> options)
    : strand_(asio::make_strand(std::move(executor))),
      options_(std::move(options)),
      socket_(strand_),
      reader_(redisReaderCreate()),
      backoff_(options_->minBackoff) {}

Connection::~Connection() { redisReaderFree(reader_); }

asio::awaitable<Connection::Result> Connection::call(std::string formatted) {
  auto self = shared_from_this();
  Result result;
  if (closed_ || (state_ == State::Down && std::chrono::steady_clock::now() < retryAt_)) {
    result.err = Error(kUnavailable);
    co_return result;
  }
  auto p = std::make_shared<Pending>(strand_);
  p->wake.expires_after(options_->callTimeout);
  pending_.push_back(p);
  outbox_ += formatted;
  if (state_ == State::Down) {
    state_ = State::Connecting;
    asio::co_spawn(strand_, connect(generation_), asio::detached);
  } else if (state_ == State::Up) {
    startWriting();
  }
  if (!p->done) co_await p->wake.async_wait(kTuple);
  // Past the deadline: the replies still due on this connection could no
  // longer be told apart, so it goes, with every call in flight.
  if (!p->done) fail();
  result.err = std::move(p->err);
  result.reply = std::move(p->reply);
  co_return result;
}

void Connection::shutdown() {
  closed_ = true;
  fail();
}

asio::awaitable<void> Connection::connect(uint64_t generation) {
  auto self = shared_from_this();
  const Endpoint& ep = options_->endpoint;
  boost::system::error_code ec;
  if (!ep.path.empty()) {
    const asio::local::stream_protocol::endpoint local(ep.path);
    std::tie(ec) = co_await socket_.async_connect(
        asio::generic::stream_protocol::endpoint(local), kTuple);
  } else {
    asio::ip::tcp::resolver resolver(strand_);
    auto [rec, results] =
        co_await resolver.async_resolve(ep.host, std::to_string(ep.port), kTuple);
    ec = rec;
    if (generation != generation_) co_return;
    if (!ec) {
      ec = asio::error::host_not_found;
      for (const auto& r : results) {
        if (generation != generation_) co_return;
        boost::system::error_code ignored;
        socket_.close(ignored);
        std::tie(ec) = co_await socket_.async_connect(
            asio::generic::stream_protocol::endpoint(r.endpoint()), kTuple);
        if (!ec) break;
      }
      if (!ec) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
  }
  if (generation != generation_) co_return;
  if (ec) {
    fail();
    co_return;
  }
  state_ = State::Up;
  queueHandshake();
  asio::co_spawn(strand_, readReplies(generation), asio::detached);
  startWriting();
}

void Connection::queueHandshake() {
  const Endpoint& ep = options_->endpoint;
  std::string hello;
  std::deque<std::shared_ptr<Pending>> first;
  auto add = [&](std::initializer_list<std::string_view> command) {
    hello += formatCommand(command);
    auto p = std::make_shared<Pending>(strand_);
    p->handshake = true;
    first.push_back(std::move(p));
  };
  if (!ep.password.empty()) {
    if (ep.user.empty()) {
      add({"AUTH", ep.password});
    } else {
      add({"AUTH", ep.user, ep.password});
    }
  }
  const std::string db = std::to_string(ep.db);
  if (ep.db != 0) add({"SELECT", db});
  outbox_.insert(0, hello);
  pending_.insert(pending_.begin(), first.begin(), first.end());
}

void Connection::startWriting() {
  if (writing_ || outbox_.empty()) return;
  writing_ = true;
  asio::co_spawn(strand_, writeCommands(generation_), asio::detached);
}

asio::awaitable<void> Connection::writeCommands(uint64_t generation) {
  auto self = shared_from_this();
  std::string sending;
  while (generation == generation_ && !outbox_.empty()) {
    // Everything queued meanwhile goes out in the next write.
    sending.clear();
    sending.swap(outbox_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending), kTuple);
    if (generation != generation_) co_return;
    if (ec) {
      fail();
      co_return;
    }
  }
  if (generation == generation_) writing_ = false;
}

asio::awaitable<void> Connection::readReplies(uint64_t generation) {
  auto self = shared_from_this();
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
    if (generation != generation_) co_return;
    if (ec || redisReaderFeed(reader_, buf.data(), n) != REDIS_OK) {
      fail();
      co_return;
    }
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK || (raw && pending_.empty())) {
        if (raw) freeReplyObject(raw);
        fail();
        co_return;
      }
      if (!raw) break;
      Reply value = convert(static_cast<const redisReply*>(raw));
      freeReplyObject(raw);
      std::shared_ptr<Pending> p = std::move(pending_.front());
      pending_.pop_front();
      if (p->handshake) {
        // A refused login or database: nothing sent after it may run.
        if (value.isError()) {
          fail();
          co_return;
        }
        continue;
      }
      backoff_ = options_->minBackoff;  // the server answers: connecting works again
      p->reply = std::move(value);
      p->done = true;
      p->wake.cancel();
    }
  }
}

void Connection::fail() {
  ++generation_;
  state_ = State::Down;
  writing_ = false;
  outbox_.clear();
  boost::system::error_code ignored;
  socket_.close(ignored);
  redisReaderFree(reader_);
  reader_ = redisReaderCreate();
  retryAt_ = std::chrono::steady_clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, options_->maxBackoff);
  for (const auto& p : pending_) {
    p->err = Error(kUnavailable);
    p->done = true;
    p->wake.cancel();
  }
  pending_.clear();
}

}  // namespace qx::redis
