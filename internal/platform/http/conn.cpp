#include "internal/platform/http/conn.h"

#include <boost/beast/http/error.hpp>

#include "internal/platform/core/large_buffer.h"
#include "internal/platform/http/poller.h"
#include "internal/platform/http/text.h"

namespace qx::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t kBodyBufferMax = 64 << 10;
// A body the handler did not read is drained up to this size; a larger one
// closes the connection instead.
constexpr std::size_t kDrainLimit = 256 << 10;
// While a handler runs, at most this much of a pipelined next request is
// read ahead to notice a client that hangs up.
constexpr std::size_t kWatchBacklog = 64 << 10;
// Before closing a connection that may still be sending, the server reads
// and discards for a while: closing with unread input makes the kernel send a
// reset, which can destroy the answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 16 << 20;
constexpr std::size_t kLingerBytesBusy = 64 << 10;
// Bodies up to this size are copied behind the header so the answer is one
// buffer.
constexpr std::size_t kInlineBody = 4 << 10;
// The answer buffer is given back after an answer that grew it past this.
constexpr std::size_t kKeepOut = 16 << 10;

}  // namespace

Conn::Conn(std::shared_ptr<Server::State> srv, std::string remote, Server::State::Placement place)
    : ConnIo(std::move(place.executor), place.poller, srv->headerBudget),
      srv_(std::move(srv)),
      opts_(srv_->opts),
      acceptedAt_(Clock::now()),
      remote_(std::move(remote)),
      req_(*this),
      res_(*this) {
  if (opts_.observer) opts_.observer->connectionOpened();
}

Conn::~Conn() {
  if (opts_.observer) opts_.observer->connectionClosed();
  closeSocket();
  srv_->remove(this);
}

awaitable<void> Conn::start(std::shared_ptr<Conn> self) {
  try {
    if (self->poller_->add(self->fd_, self.get())) co_return;
    co_await self->run();
  } catch (...) {
    // A failure we did not foresee ends this connection only.
  }
  self->finish();
}

void Conn::finish() {
  endIo();
  if (rq_.ctx) rq_.ctx->cancel();
}

void Conn::forceClose() {
  if (closed_) return;
  closeNow();
  if (rq_.ctx) rq_.ctx->cancel();
}

void Conn::closeIfIdle() {
  if (closed_ || state_.load() == State::Active) return;
  if (inputWaiting()) {
    // The next request has begun to arrive: it is answered (and the
    // connection closed after it).
    if (readWaiter_) wake(readWaiter_, {});
    return;
  }
  forceClose();
}

std::size_t Conn::retainedBytes() const {
  return bufferBytes() + head_.retainedBytes() + outFields_.retainedBytes() + out_.capacity() +
         pathBuf_.capacity();
}

Context Conn::context() {
  if (!rq_.ctx) {
    rq_.ctx.emplace();
    if (closed_ || rq_.handler == HandlerState::PeerGone) rq_.ctx->cancel();
    else maybeStartWatch();
  }
  return *rq_.ctx;
}

awaitable<void> Conn::run() {
  for (bool first = true; !closed_; first = false) {
    // Wait for the first byte of the next request.
    if (beg_ == end_) {
      if (first) {
        setDeadline(after(acceptedAt_, opts_.readHeaderTimeout));
      } else {
        state_.store(State::Idle);
        if (srv_->shuttingDown.load() && !inputWaiting()) co_return;
        shrinkBuffer();
        setDeadline(after(Clock::now(), opts_.idleTimeout));
      }
      // Waiting is not reading ahead of the others: no turn is given up.
      reserveRead(kInitialBuffer);
      if (co_await readSome(/*fair=*/false)) co_return;
    }
    state_.store(State::Active);
    const auto t0 = first ? acceptedAt_ : Clock::now();
    setDeadline(after(t0, opts_.readHeaderTimeout));

    beginRequest();
    HeadResult head;
    std::size_t lingerBytes = kLingerBytes;
    while ((head = parseHead()) == HeadResult::NeedMore) {
      // Growing past the first buffer is paid from the shared budget; a
      // header it cannot pay for is refused like one over the limit. The
      // budget runs out when many clients send large headers at once, and
      // what they still send is then not read for long: reading it is what
      // would slow every other request down.
      if (!reserveRead(opts_.maxHeaderBytes + 4096, /*charged=*/true)) {
        head = HeadResult::TooLarge;
        if (cap_ < opts_.maxHeaderBytes) lingerBytes = kLingerBytesBusy;
        break;
      }
      if (co_await readSome()) co_return;
    }
    Refusal refusal;
    if (head != HeadResult::Ok) {
      refusal.status = head == HeadResult::TooLarge ? 431 : 400;
    } else {
      rq_.readDeadline = after(t0, opts_.readTimeout);
      clearDeadline();
      refusal = checkRequest(head_, *parser_, rq_.frame, pathBuf_);
    }
    if (refusal) {
      if (opts_.observer) opts_.observer->answered(refusal.status);
      writeRefusal(out_, refusal.status, refusal.detail);
      if (co_await writeAll(out_, {}, opts_.writeTimeout)) co_await linger(lingerBytes);
      co_return;
    }

    rq_.handler = HandlerState::Running;
    bool aborted = false;
    try {
      co_await srv_->handler(req_, res_);
    } catch (...) {
      aborted = true;
    }
    if (rq_.handler != HandlerState::PeerGone) rq_.handler = HandlerState::Idle;
    // A handler that failed with an exception gets no made-up answer: the
    // client sees the connection end.
    if (aborted || closed_) co_return;
    if (!sent()) co_await send(200, {});
    if (closed_ || rq_.answer == AnswerState::WriteFailed) co_return;
    if (rq_.handler == HandlerState::PeerGone) co_return;
    if (closesAfterAnswer()) {
      // Linger only when the client may still be sending: an unread body or
      // bytes of a next request.
      if (!rq_.frame.bodyDone || end_ > beg_) co_await linger(kLingerBytes);
      co_return;
    }
    if (!rq_.frame.bodyDone && !co_await drainBody()) {
      co_await linger(kLingerBytes);
      co_return;
    }
    endRequest();
  }
}

void Conn::beginRequest() {
  head_.clear();
  sink_ = BodySink{};
  rq_ = Exchange{};
  parser_.emplace(head_, sink_, opts_.maxHeaderBytes);
}

// What one request grew is given back before the connection waits for the
// next, so an idle connection holds only its small buffers.
void Conn::endRequest() {
  parser_.reset();
  head_.clear();
  outFields_.clear();
  if (out_.capacity() > kKeepOut) std::string().swap(out_);
  if (pathBuf_.capacity() > kKeepOut) std::string().swap(pathBuf_);
  rq_.ctx.reset();
}

// Feeds the buffered bytes to the parser until the header is complete.
Conn::HeadResult Conn::parseHead() {
  if (end_ == beg_) return HeadResult::NeedMore;
  error_code ec;
  const std::size_t n = parser_->feed(buf_.get() + beg_, end_ - beg_, ec);
  beg_ += n;
  if (!ec && parser_->is_header_done()) return HeadResult::Ok;
  if (ec == bhttp::error::header_limit) return HeadResult::TooLarge;
  if (ec && ec != bhttp::error::need_more) return HeadResult::Bad;
  return HeadResult::NeedMore;
}

awaitable<Body> Conn::readBody(std::size_t limit) {
  Body result;
  if (rq_.body != BodyState::Untaken || closed_) {
    result.status = BodyStatus::Failed;
    co_return result;
  }
  rq_.body = BodyState::Taking;
  RequestFrame& f = rq_.frame;
  if (f.bodyDone) {
    rq_.body = BodyState::Taken;
    result.status = BodyStatus::Ok;
    maybeStartWatch();
    co_return result;
  }
  if (!f.chunked && f.contentLength > limit) {
    // Known too long: refuse without reading; the connection cannot be
    // reused since the body stays unread.
    rq_.body = BodyState::Refused;
    result.status = BodyStatus::TooLarge;
    co_return result;
  }
  if (f.expect100 && !sent()) {
    if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n", {}, opts_.writeTimeout)) {
      rq_.body = BodyState::Failed;
      result.status = BodyStatus::Failed;
      co_return result;
    }
  }
  if (!f.chunked) reserveLarge(result.data, f.contentLength);
  sink_.out = &result.data;
  sink_.limit = limit;
  result.status = co_await pumpBody();
  sink_.out = nullptr;
  if (result.status == BodyStatus::Ok) {
    rq_.body = BodyState::Taken;
    maybeStartWatch();
  } else {
    result.data.clear();
    rq_.body = BodyState::Failed;
  }
  co_return result;
}

// The head has been parsed and nothing of the body yet, so the bytes after
// beg_ are the body's (and perhaps a next request's).
bool Conn::bodyArrived() const {
  const RequestFrame& f = rq_.frame;
  if (f.bodyDone) return true;
  if (rq_.body != BodyState::Untaken || f.chunked) return false;
  return end_ - beg_ >= f.contentLength;
}

// Feeds the body to the parser, reading under the request's read deadline,
// until it is complete, passes the sink's limit, or fails. With a minimum
// rate, a body must also keep arriving: after the grace period every byte
// buys 1/rate seconds more, and a body that falls behind is cut.
awaitable<BodyStatus> Conn::pumpBody() {
  const bool paced = opts_.minBodyRate > 0;
  const auto paceStart =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.minBodyRateGrace);
  std::uint64_t fed = 0;
  auto deadline = [&] {
    if (!paced) return rq_.readDeadline;
    const auto earned = std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(fed) * 1e9 / static_cast<double>(opts_.minBodyRate)));
    return std::min(rq_.readDeadline,
                    paceStart + std::chrono::duration_cast<Clock::duration>(earned));
  };
  setDeadline(deadline());
  parser_->eager(true);
  BodyStatus status = BodyStatus::Failed;
  for (;;) {
    if (end_ > beg_) {
      error_code ec;
      const std::size_t n = parser_->feed(buf_.get() + beg_, end_ - beg_, ec);
      beg_ += n;
      fed += n;
      if (ec == bhttp::error::body_limit) {
        status = BodyStatus::TooLarge;
        break;
      }
      if (ec && ec != bhttp::error::need_more) break;
      if (parser_->is_done()) {
        status = BodyStatus::Ok;
        rq_.frame.bodyDone = true;
        break;
      }
      if (paced) setDeadline(deadline());
    }
    if (!reserveRead(std::max(cap_, kBodyBufferMax)) || co_await readSome()) break;
  }
  clearDeadline();
  co_return status;
}

// Reads and drops what is left of a body the handler did not read, so the
// connection can serve another request. False when that is not possible.
awaitable<bool> Conn::drainBody() {
  if (rq_.body == BodyState::Failed) co_return false;
  sink_.out = nullptr;
  sink_.limit = sink_.seen + kDrainLimit;
  co_return co_await pumpBody() == BodyStatus::Ok;
}

bool Conn::closesAfterAnswer() const {
  const bool bodyCut = rq_.body == BodyState::Refused || rq_.body == BodyState::Failed;
  switch (rq_.answer) {
    case AnswerState::Unsent:
      break;
    case AnswerState::SentKeep:
      return bodyCut;
    case AnswerState::SentClose:
    case AnswerState::WriteFailed:
      return true;
  }
  if (bodyCut) return true;
  const RequestFrame& f = rq_.frame;
  // A client waiting for "100 Continue" may never send the body; a long
  // remainder costs more to drain than a new connection.
  if (!f.bodyDone && ((f.expect100 && rq_.body == BodyState::Untaken) ||
                      (!f.chunked && f.contentLength - sink_.seen > kDrainLimit)))
    return true;
  return !f.keepAlive || srv_->shuttingDown.load() || rq_.handler == HandlerState::PeerGone ||
         hasToken(outFields_.get("Connection"), "close");
}

ConnectionField Conn::connectionField() const {
  if (closesAfterAnswer()) {
    // An HTTP/1.0 client closes unless told otherwise, but one that asked to
    // keep the connection is told that it will not be kept.
    return head_.version >= 11 || parser_->keep_alive() ? ConnectionField::Close
                                                        : ConnectionField::None;
  }
  return head_.version < 11 ? ConnectionField::KeepAlive : ConnectionField::None;
}

awaitable<void> Conn::send(int status, std::string body) {
  if (sent()) co_return;
  if (closed_) {
    rq_.answer = AnswerState::SentClose;
    co_return;
  }
  if (status < 100 || status > 999) status = 500;
  if (opts_.observer) opts_.observer->answered(status);
  const RequestFrame& f = rq_.frame;
  rq_.answer = closesAfterAnswer() ? AnswerState::SentClose : AnswerState::SentKeep;
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const bool withLength = bodyAllowed && !(f.isHead && body.empty());
  writeHead(out_, status, outFields_, date_,
            withLength ? std::optional<std::uint64_t>(body.size()) : std::nullopt,
            connectionField());
  std::string_view rest = (bodyAllowed && !f.isHead) ? std::string_view(body) : std::string_view{};
  if (rest.size() <= kInlineBody) {
    // One buffer, one plain send.
    out_.append(rest);
    rest = {};
  }
  // Inline rather than through writeAll: the common answer then costs no
  // coroutine frame and no suspension.
  const ssize_t n = writeNow(out_, rest);
  bool ok = n >= 0;
  if (ok && static_cast<std::size_t>(n) < out_.size() + rest.size()) {
    setDeadline(after(Clock::now(), opts_.writeTimeout));
    ok = co_await writeRest(out_, rest, static_cast<std::size_t>(n));
    clearDeadline();
  }
  if (!ok) rq_.answer = AnswerState::WriteFailed;
}

awaitable<void> Conn::linger(std::size_t maxBytes) {
  if (!shutdownWrite()) co_return;
  setDeadline(Clock::now() + kLingerTime);
  std::size_t total = 0;
  while (total < maxBytes) {
    beg_ = end_ = 0;
    if (!reserveRead(kInitialBuffer) || co_await readSome()) break;
    total += end_;
  }
  beg_ = end_ = 0;
  clearDeadline();
}

void Conn::maybeStartWatch() {
  if (!rq_.ctx || rq_.handler != HandlerState::Running || !rq_.frame.bodyDone || closed_) return;
  rq_.handler = HandlerState::Watching;
  watchRead();
}

void Conn::watchRead() {
  while (rq_.handler == HandlerState::Watching && readReady_) {
    if (end_ - beg_ >= kWatchBacklog || !reserveRead(std::max(cap_, kBodyBufferMax))) return;
    const error_code ec = receive();
    if (ec == asio::error::would_block) return;
    if (ec) {
      rq_.handler = HandlerState::PeerGone;
      if (rq_.ctx) rq_.ctx->cancel();
      return;
    }
  }
}

// ---- RequestImpl / ResponseImpl ----

std::string_view RequestImpl::method() const { return c_.head().view(c_.head().method); }
std::string_view RequestImpl::target() const { return c_.head().view(c_.head().target); }
std::string_view RequestImpl::rawPath() const { return c_.targetParts().rawPath; }
std::string_view RequestImpl::path() const { return c_.path(); }
bool RequestImpl::hasQuery() const { return c_.targetParts().hasQuery; }
std::string_view RequestImpl::rawQuery() const { return c_.targetParts().rawQuery; }
std::string_view RequestImpl::header(std::string_view name) const {
  const auto* f = c_.head().find(name);
  return f ? c_.head().view(f->value) : std::string_view{};
}
bool RequestImpl::hasHeader(std::string_view name) const { return c_.head().find(name) != nullptr; }
std::string_view RequestImpl::remoteAddr() const { return c_.remote(); }
Context RequestImpl::context() const { return c_.context(); }
awaitable<Body> RequestImpl::readBody(std::size_t limit) { return c_.readBody(limit); }
bool RequestImpl::bodyArrived() const { return c_.bodyArrived(); }

void ResponseImpl::setHeader(std::string_view name, std::string_view value) {
  c_.setHeader(name, value);
}
std::string_view ResponseImpl::header(std::string_view name) const {
  return c_.responseHeader(name);
}
awaitable<void> ResponseImpl::send(int status, std::string body) {
  return c_.send(status, std::move(body));
}
bool ResponseImpl::sent() const { return c_.sent(); }

}  // namespace qx::http
