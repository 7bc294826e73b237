#include "internal/platform/redis/connection.h"

#include <hiredis/hiredis.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <initializer_list>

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

namespace {

// The io_context behind an executor of one, whether or not it counts as
// outstanding work; null for anything else.
asio::io_context* ioContextOf(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked =
      decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (const auto* ex = executor.target<Plain>()) return &ex->context();
  if (const auto* ex = executor.target<Tracked>()) return &ex->context();
  return nullptr;
}

// An io_context's executor as it is when one thread runs each context;
// otherwise a strand of it.
asio::any_io_executor ownExecutor(asio::any_io_executor executor, const ClientOptions& options) {
  if (options.oneThreadPerContext && ioContextOf(executor) != nullptr) return executor;
  return asio::make_strand(executor);
}

}  // namespace

Connection::Connection(asio::any_io_executor executor, std::shared_ptr<const ClientOptions> options)
    : executor_(ownExecutor(std::move(executor), *options)),
      options_(std::move(options)),
      context_(ioContextOf(executor_)),
      socket_(executor_),
      deadlines_(executor_),
      reader_(redisReaderCreate()),
      backoff_(options_->minBackoff) {}

Connection::~Connection() { redisReaderFree(reader_); }

bool Connection::runsOnThisThread() const {
  return context_ != nullptr && context_->get_executor().running_in_this_thread();
}

asio::awaitable<Connection::Result> Connection::call(std::string formatted) {
  auto self = shared_from_this();
  Result result;
  if (closed_ || (state_ == State::Down && std::chrono::steady_clock::now() < retryAt_)) {
    result.err = Error(kUnavailable);
    co_return result;
  }
  auto p = std::make_shared<Pending>();
  p->deadline = std::chrono::steady_clock::now() + options_->callTimeout;
  pending_.push_back(p);
  outbox_ += formatted;
  watchDeadlines();
  if (state_ == State::Down) {
    state_ = State::Connecting;
    asio::co_spawn(executor_, connect(generation_), asio::detached);
  } else if (state_ == State::Up) {
    startWriting();
  }
  if (!p->done) {
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [&p](auto handler) { p->resume.emplace(std::move(handler)); }, use_awaitable);
  }
  result.err = std::move(p->err);
  result.reply = std::move(p->reply);
  co_return result;
}

void Connection::shutdown() {
  closed_ = true;
  fail();
  deadlines_.cancel();
}

asio::awaitable<void> Connection::connect(uint64_t generation) {
  auto self = shared_from_this();
  const Endpoint& ep = options_->endpoint;
  boost::system::error_code ec;
  if (!ep.path.empty()) {
    const asio::local::stream_protocol::endpoint local(ep.path);
    std::tie(ec) =
        co_await socket_.async_connect(asio::generic::stream_protocol::endpoint(local), kTuple);
  } else {
    asio::ip::tcp::resolver resolver(executor_);
    auto [rec, results] = co_await resolver.async_resolve(ep.host, std::to_string(ep.port), kTuple);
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
  socket_.non_blocking(true, ec);  // startWriting writes what the socket takes at once
  queueHandshake();
  asio::co_spawn(executor_, readReplies(generation), asio::detached);
  startWriting();
}

void Connection::queueHandshake() {
  const Endpoint& ep = options_->endpoint;
  std::string hello;
  std::deque<std::shared_ptr<Pending>> first;
  // As long as the call that made the connection may wait: the handshake
  // goes first, and the oldest deadline stays in front.
  const auto deadline = pending_.empty() ? std::chrono::steady_clock::now() + options_->callTimeout
                                         : pending_.front()->deadline;
  auto add = [&](std::initializer_list<std::string_view> command) {
    hello += formatCommand(command);
    auto p = std::make_shared<Pending>();
    p->handshake = true;
    p->deadline = deadline;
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
  if (writing_ || outbox_.empty() || state_ != State::Up) return;
  // The write waits for the handlers already queued on this thread: the
  // calls they make go out in the same write, and the server reads them
  // all at one wake-up.
  writing_ = true;
  asio::post(executor_,
             [self = shared_from_this(), generation = generation_] { self->flush(generation); });
}

void Connection::flush(uint64_t generation) {
  if (generation != generation_) return;
  // Commands are small and the socket's buffer is almost always free: the
  // write is done here, and only a remainder waits for the socket.
  boost::system::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(outbox_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    fail();
    return;
  }
  outbox_.erase(0, n);
  if (outbox_.empty()) {
    writing_ = false;
    return;
  }
  asio::co_spawn(executor_, writeCommands(generation_), asio::detached);
}

void Connection::watchDeadlines() {
  if (watching_ || pending_.empty()) return;
  watching_ = true;
  deadlines_.expires_at(pending_.front()->deadline);
  deadlines_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->watching_ = false;
    if (self->pending_.empty()) return;
    // Past the deadline: the replies still due on this connection could no
    // longer be told apart, so it goes, with every call in flight.
    if (self->pending_.front()->deadline <= std::chrono::steady_clock::now()) {
      self->fail();
    } else {
      self->watchDeadlines();
    }
  });
}

void Connection::finish(Pending& p) {
  p.done = true;
  // Queued behind this handler; the caller then goes on on its own
  // executor (at once, when that runs on this thread).
  if (!p.resume) return;
  boost::asio::any_completion_handler<void()> resume(std::move(*p.resume));
  p.resume.reset();
  asio::post(executor_, std::move(resume));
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
    // Waits for the socket, then reads: a read started at once would first
    // find the socket empty, one system call wasted for every reply.
    auto [wec] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
    if (generation != generation_) co_return;
    boost::system::error_code ec = wec;
    std::size_t n = 0;
    if (!ec) n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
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
      finish(*p);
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
  // Taken out first: a caller may call again before the loop is over.
  std::deque<std::shared_ptr<Pending>> ended;
  ended.swap(pending_);
  for (const auto& p : ended) {
    p->err = Error(kUnavailable);
    finish(*p);
  }
}

}  // namespace qx::redis
