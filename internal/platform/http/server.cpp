// The HTTP server. Beast's parser does the HTTP/1.1 framing; everything else
// (buffers, deadlines, readiness through the poller, response serialisation)
// is ours, so that a keep-alive request costs no allocation once a
// connection is warm, one receive and one send.
#include "internal/platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "internal/platform/core/ascii.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/poller.h"
#include "internal/platform/http/status.h"
#include "internal/platform/http/target.h"
#include "internal/platform/netip/hostport.h"

namespace qx::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using asio::awaitable;

// Awaiting a deferred operation costs no coroutine frame of its own.
constexpr auto kOp = asio::as_tuple(asio::deferred);
constexpr auto kNever = Clock::time_point::max();

constexpr std::size_t kInitialBuffer = 8 << 10;
constexpr std::size_t kMinRead = 2 << 10;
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
// Graceful shutdown leaves a fresh connection this long to send its first
// request before treating it as idle.
constexpr auto kNewConnGrace = std::chrono::seconds(5);
constexpr std::size_t kShrinkAbove = 64 << 10;
// Bodies up to this size are copied behind the header so the answer is one
// buffer.
constexpr std::size_t kInlineBody = 4 << 10;

Clock::time_point after(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d <= d.zero()) return kNever;
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated header value lists token (any letter case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equalFold(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

void appendInt(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "host:port", or "[host]:port" for IPv6; IPv4-mapped addresses are shown as
// IPv4 so that a dual-stack listener reports clients the way a plain IPv4
// listener would.
std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out.push_back(':');
  appendInt(out, ep.port());
  return out;
}

// System error texts start in lower case in our messages ("bind: address
// already in use").
std::string errorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = asciiLower(m[0]);
  return m;
}

// Resolves a listen address ("host:port", ":port", "") to one endpoint.
Error resolveListen(asio::io_context& io, std::string_view address, tcp::endpoint& out,
                    std::string& shown) {
  if (address.empty()) address = ":80";
  std::string_view host, port;
  if (Error e = netip::splitHostPort(address, host, port))
    return Error("listen tcp: address " + std::string(address) + ": " + e.text());
  unsigned portNum = 0;
  if (port.empty()) {
    portNum = 0;
  } else if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
             ec == std::errc() && p == port.data() + port.size()) {
    if (portNum > 65535) return Error("listen tcp: address " + std::string(address) + ": invalid port");
  } else {
    // A service name such as "http".
    struct servent ent, *res = nullptr;
    char buf[1024];
    const std::string name(port);
    if (getservbyname_r(name.c_str(), "tcp", &ent, buf, sizeof buf, &res) != 0 || res == nullptr)
      return Error("listen tcp: lookup tcp/" + name + ": unknown port");
    portNum = ntohs(static_cast<uint16_t>(res->s_port));
  }
  const auto p16 = static_cast<unsigned short>(portNum);
  if (host.empty()) {
    // Every interface: IPv6 dual-stack when the system has IPv6, else IPv4.
    tcp::acceptor probe(io);
    error_code ec;
    probe.open(tcp::v6(), ec);
    out = ec ? tcp::endpoint(tcp::v4(), p16) : tcp::endpoint(tcp::v6(), p16);
    shown = ":" + std::to_string(portNum);
    return {};
  }
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    out = tcp::endpoint(addr, p16);
    shown = formatEndpoint(out);
    return {};
  }
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::to_string(portNum),
                                  tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return Error("listen tcp: lookup " + std::string(host) + ": no such host");
  out = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      out = r.endpoint();
      break;
    }
  }
  shown = formatEndpoint(out);
  return {};
}

// The request line and header fields of one request, copied into one arena
// that keeps its capacity from request to request.
struct Head {
  struct Span {
    std::uint32_t off = 0, len = 0;
  };
  struct FieldSpan {
    Span name, value;
  };
  std::string arena;
  Span method, target;
  int version = 11;
  std::vector<FieldSpan> fields;
  bool headerDone = false;  // later fields are trailers and are dropped
  // The fields the server itself looks at, noted while parsing: how often
  // each came and the value of its first occurrence.
  int hosts = 0, transferEncodings = 0, expects = 0;
  Span transferEncoding, expect;

  void clear() {
    if (arena.capacity() > kShrinkAbove) std::string().swap(arena);
    arena.clear();
    fields.clear();
    headerDone = false;
    hosts = transferEncodings = expects = 0;
  }
  Span add(std::string_view s) {
    Span sp{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(s.size())};
    arena.append(s);
    return sp;
  }
  std::string_view view(Span s) const { return std::string_view(arena).substr(s.off, s.len); }
  // First value of a field, or nullptr.
  const FieldSpan* find(std::string_view name) const {
    for (const auto& f : fields)
      if (equalFold(view(f.name), name)) return &f;
    return nullptr;
  }
};

// Where body bytes go: into a string up to a limit, or counted and dropped.
struct BodySink {
  std::string* out = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t seen = 0;
};

// Beast's parser with callbacks that fill Head and BodySink. A body that
// would pass the sink's limit fails the parse with body_limit.
class Parser final : public bhttp::basic_parser<true> {
 public:
  Parser(Head& head, BodySink& sink) : head_(head), sink_(sink) {}

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    head_.method = head_.add({method.data(), method.size()});
    head_.target = head_.add({target.data(), target.size()});
    head_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field known, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    if (head_.headerDone) return;
    Head::FieldSpan f;
    f.name = head_.add({name.data(), name.size()});
    f.value = head_.add({value.data(), value.size()});
    head_.fields.push_back(f);
    switch (known) {
      case bhttp::field::host:
        ++head_.hosts;
        break;
      case bhttp::field::transfer_encoding:
        if (head_.transferEncodings++ == 0) head_.transferEncoding = f.value;
        break;
      case bhttp::field::expect:
        if (head_.expects++ == 0) head_.expect = f.value;
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code&) override { head_.headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code& ec) override {
    if (size > sink_.limit - std::min(sink_.limit, sink_.seen)) ec = bhttp::error::body_limit;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view body, error_code& ec) {
    if (body.size() > sink_.limit - std::min(sink_.limit, sink_.seen)) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    sink_.seen += body.size();
    if (sink_.out) sink_.out->append(body.data(), body.size());
    return body.size();
  }

  Head& head_;
  BodySink& sink_;
};

enum class ConnState { New, Active, Idle };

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
  awaitable<Body> readBody(std::size_t limit) override;

 private:
  Conn& c_;
};

class ResponseImpl final : public Response {
 public:
  explicit ResponseImpl(Conn& c) : c_(c) {}
  void setHeader(std::string_view name, std::string_view value) override;
  std::string_view header(std::string_view name) const override;
  awaitable<void> send(int status, std::string body) override;
  bool sent() const override;

 private:
  Conn& c_;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(std::vector<asio::io_context*> contexts, bool strands, ServerOptions o, Handler h)
      : contexts(std::move(contexts)),
        strands(strands),
        io(*this->contexts.front()),
        opts(std::move(o)),
        handler(std::move(h)),
        acceptStrand(asio::make_strand(io)),
        acceptor(acceptStrand) {}

  // Where the next connection runs, taken in turn: a strand of a shared
  // context, or a context of a per-thread pool as it is, with that context's
  // poller.
  struct Placement {
    asio::any_io_executor executor;
    Poller* poller;
  };
  Placement nextPlacement() {
    const std::size_t i = next++ % contexts.size();
    asio::any_io_executor ex =
        strands ? asio::any_io_executor(asio::make_strand(*contexts[i])) : contexts[i]->get_executor();
    return {std::move(ex), pollers[i].get()};
  }
  // One poller per context; made once the state is owned by a shared_ptr.
  Error makePollers();

  const std::vector<asio::io_context*> contexts;
  const bool strands;
  std::size_t next = 0;  // used on acceptStrand only
  asio::io_context& io;
  const ServerOptions opts;
  const Handler handler;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;  // touched only on acceptStrand once serving

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // shutdown() or close() was called
  bool listening = false;
  bool serving = false;
  bool acceptDone = false;
  Error acceptResult;
  std::string bound;
  std::unordered_set<Conn*> conns;
  std::vector<std::shared_ptr<Poller>> pollers;
  // Read by connections without the lock: once set, no connection is kept
  // alive for another request.
  std::atomic<bool> shuttingDown{false};

  // Registers a new connection; false once the server is closed.
  bool add(Conn* c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    conns.insert(c);
    return true;
  }
  void remove(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  // Called with mu held: stops the accept loop.
  void stopAcceptingLocked() {
    closed = true;
    shuttingDown = true;
    asio::post(acceptStrand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
  }
  void stopPollers() {
    for (auto& p : pollers) p->stop();
  }
  template <class Fn>
  void forEachConnLocked(Fn fn);
};

namespace {

// The completion of a wait for readiness, kept until the poller, the
// deadline or a close wakes it. The handler lives in storage of its own, so a
// wait allocates nothing.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { reset(); }

  explicit operator bool() const { return held_ != nullptr; }
  // Which wait is held: a wake-up posted for an earlier wait must not
  // complete a later one.
  std::uint64_t generation() const { return generation_; }

  template <class Handler>
  void hold(Handler&& h) {
    reset();
    ++generation_;
    using Impl = Held<std::decay_t<Handler>>;
    if constexpr (sizeof(Impl) <= sizeof(storage_) && alignof(Impl) <= alignof(std::max_align_t)) {
      held_ = new (storage_) Impl(std::forward<Handler>(h));
      inPlace_ = true;
    } else {
      held_ = new Impl(std::forward<Handler>(h));
      inPlace_ = false;
    }
  }
  // Runs the handler of wait `generation` with ec and forgets it. The
  // handler is moved out and its storage freed first: running it resumes
  // the waiting coroutine, which may begin its next wait at once.
  void complete(std::uint64_t generation, error_code ec) {
    Base* b = held_;
    if (b == nullptr || generation != generation_) return;
    held_ = nullptr;
    b->release(inPlace_, ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void release(bool inPlace, error_code ec) = 0;
  };
  template <class H>
  struct Held final : Base {
    explicit Held(H&& h) : handler(std::move(h)) {}
    void release(bool inPlace, error_code ec) override {
      H local(std::move(handler));
      if (inPlace) {
        this->~Held();
      } else {
        delete this;
      }
      std::move(local)(ec);
    }
    H handler;
  };
  void reset() {
    if (held_ == nullptr) return;
    if (inPlace_) {
      held_->~Base();
    } else {
      delete held_;
    }
    held_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[96];
  Base* held_ = nullptr;
  bool inPlace_ = false;
  std::uint64_t generation_ = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::State> srv, int fd, std::string remote, Server::State::Placement place)
      : srv_(std::move(srv)),
        opts_(srv_->opts),
        fd_(fd),
        ex_(std::move(place.executor)),
        poller_(place.poller),
        timer_(ex_),
        acceptedAt_(Clock::now()),
        remote_(std::move(remote)),
        req_(*this),
        res_(*this) {
    if (opts_.observer) opts_.observer->connectionOpened();
  }
  ~Conn() {
    if (opts_.observer) opts_.observer->connectionClosed();
    closeSocket();
    srv_->remove(this);
  }

  asio::any_io_executor executor() { return ex_; }

  static awaitable<void> start(std::shared_ptr<Conn> self) {
    try {
      if (self->poller_->add(self->fd_, self.get())) co_return;
      co_await self->run();
    } catch (...) {
      // A failure we did not foresee ends this connection only.
    }
    self->finish();
  }

  // On the executor, from the poller: the socket became readable, writable,
  // or the peer hung up.
  void onEvents(std::uint32_t events) {
    if (closed_) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      readReady_ = true;
      if (readWaiter_) {
        wake(readWaiter_, {});
      } else if (watching_) {
        watchRead();
      }
    }
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
      writeReady_ = true;
      wake(writeWaiter_, {});
    }
  }

  // On the executor: closes the socket at once; a running handler sees its
  // context cancelled and its later writes fail.
  void forceClose() {
    if (closed_) return;
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    closeSocket();
    wake(readWaiter_, asio::error::operation_aborted);
    wake(writeWaiter_, asio::error::operation_aborted);
    timer_.cancel();
    if (ctx_) ctx_->cancel();
  }

  // On the executor: graceful shutdown closes connections that wait for a
  // request.
  void closeIfIdle(Clock::time_point now) {
    if (closed_) return;
    const auto st = state_.load();
    if (st == ConnState::Idle || (st == ConnState::New && now - acceptedAt_ >= kNewConnGrace))
      forceClose();
  }

  // ---- what RequestImpl and ResponseImpl see ----
  const Head& head() const { return head_; }
  std::string_view rawPath() const { return target_.rawPath; }
  std::string_view path() const {
    return decodedPath_ ? std::string_view(pathBuf_) : target_.rawPath;
  }
  const TargetParts& targetParts() const { return target_; }
  std::string_view remote() const { return remote_; }

  Context context() {
    if (!ctx_) {
      ctx_.emplace();
      if (closed_ || peerGone_)
        ctx_->cancel();
      else
        maybeStartWatch();
    }
    return *ctx_;
  }

  awaitable<Body> readBody(std::size_t limit);
  awaitable<void> send(int status, std::string body);
  bool sent() const { return sent_; }
  void setHeader(std::string_view name, std::string_view value);
  std::string_view responseHeader(std::string_view name) const;

 private:
  enum class HeadResult { Ok, NeedMore, Bad, TooLarge };

  awaitable<void> run();
  void startHead();
  HeadResult parseHead();
  std::pair<int, std::string_view> prepareRequest();
  awaitable<BodyStatus> pumpBody();
  awaitable<bool> drainBody();
  awaitable<void> replyError(int status, std::string_view detail);
  awaitable<void> linger();
  ssize_t writeNow(std::string_view head, std::string_view body);
  awaitable<bool> writeRest(std::string_view head, std::string_view body, std::size_t done);
  awaitable<bool> writeOut(std::string_view head, std::string_view body);
  void buildHead(int status, std::size_t bodyLen, bool withLength);
  void finish() {
    closed_ = true;
    closeSocket();
    timer_.cancel();
    if (ctx_) ctx_->cancel();
  }
  // Closing also takes the socket out of the poller's set.
  void closeSocket() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

  void setState(ConnState s) { state_.store(s); }

  // ---- input buffer ----
  // Makes room to read into; false when the buffer holds maxCap unconsumed
  // bytes already.
  bool reserveRead(std::size_t maxCap) {
    if (!buf_) {
      cap_ = kInitialBuffer;
      buf_ = std::make_unique<char[]>(cap_);
    }
    if (beg_ == end_) beg_ = end_ = 0;
    if (cap_ - end_ >= kMinRead) return true;
    if (beg_ > 0) {
      std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
      if (cap_ - end_ >= kMinRead) return true;
    }
    if (cap_ < maxCap) {
      const std::size_t ncap = std::min(std::max(cap_ * 2, end_ + kMinRead), maxCap);
      auto nbuf = std::make_unique<char[]>(ncap);
      std::memcpy(nbuf.get(), buf_.get(), end_);
      buf_ = std::move(nbuf);
      cap_ = ncap;
      return true;
    }
    return end_ < cap_;
  }
  void maybeShrink() {
    if (cap_ > kShrinkAbove && end_ - beg_ <= kInitialBuffer / 2) {
      auto nbuf = std::make_unique<char[]>(kInitialBuffer);
      std::memcpy(nbuf.get(), buf_.get() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
      buf_ = std::move(nbuf);
      cap_ = kInitialBuffer;
    }
  }
  // Reading once into the free space of the buffer, under the current
  // deadline: a receive when the socket may hold data, else a wait for the
  // poller to say it does. Written out where it is used, so that the hot
  // path costs no coroutine frame:
  //
  //   error_code ec = readRefused();
  //   while (!ec && (ec = receive()) == asio::error::would_block)
  //     ec = waited(co_await waitOp(readWaiter_));
  error_code readRefused() const {
    if (closed_) return asio::error::operation_aborted;
    if (expired()) return asio::error::timed_out;
    return {};
  }
  // One receive into the free space; would_block (without a system call
  // when the socket is known to be drained) if there is nothing.
  error_code receive() {
    if (fd_ < 0) return asio::error::operation_aborted;
    if (!readReady_) return asio::error::would_block;
    const std::size_t space = cap_ - end_;
    if (space == 0) return asio::error::no_buffer_space;  // callers make room first
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.get() + end_, space, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      // A short read drained the socket: the next data brings an event.
      if (static_cast<std::size_t>(n) < space) readReady_ = false;
      return {};
    }
    if (n == 0) return asio::error::eof;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readReady_ = false;
      return asio::error::would_block;
    }
    return error_code(errno, boost::system::system_category());
  }
  // Suspends until wake() is called on w.
  auto waitOp(Waiter& w) {
    return asio::async_initiate<decltype(kOp), void(error_code)>(
        [&w](auto handler) { w.hold(std::move(handler)); }, kOp);
  }
  error_code waited(std::tuple<error_code> r) {
    auto [ec] = r;
    if (!ec && closed_) ec = asio::error::operation_aborted;
    return ec;
  }
  // Completes w (if a wait is pending) with ec, through the executor: never
  // inline, so the poller's batch is never interrupted by a resumed request.
  void wake(Waiter& w, error_code ec) {
    if (!w) return;
    asio::post(ex_, [self = shared_from_this(), &w, gen = w.generation(), ec] { w.complete(gen, ec); });
  }
  awaitable<error_code> readSome() {
    error_code ec = readRefused();
    while (!ec && (ec = receive()) == asio::error::would_block) ec = waited(co_await waitOp(readWaiter_));
    co_return ec;
  }

  // ---- deadlines ----
  // One timer per connection, armed lazily: moving a deadline later costs
  // nothing (the timer re-arms itself when it fires early), only an earlier
  // deadline re-arms it.
  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    timedOut_ = false;
    if (d == kNever || closed_) return;
    if (!timerArmed_ || d < timerAt_) arm(d);
  }
  void clearDeadline() {
    deadline_ = kNever;
    timedOut_ = false;
  }
  bool expired() const { return timedOut_ || (deadline_ != kNever && Clock::now() >= deadline_); }
  void arm(Clock::time_point d) {
    timerArmed_ = true;
    timerAt_ = d;
    const auto gen = ++timerGen_;
    timer_.expires_at(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code) { self->onTimer(gen); });
  }
  void onTimer(std::uint64_t gen) {
    if (gen != timerGen_) return;
    timerArmed_ = false;
    if (closed_ || deadline_ == kNever) return;
    if (Clock::now() < deadline_) {
      arm(deadline_);
      return;
    }
    timedOut_ = true;
    wake(readWaiter_, asio::error::timed_out);
    wake(writeWaiter_, asio::error::timed_out);
  }

  // ---- watching for a client that goes away while the handler runs ----
  // Once the body is read, readiness events make us read ahead: the end of
  // the stream or an error cancels the request's context; bytes of a next
  // request are kept in the buffer.
  void maybeStartWatch() {
    if (!ctx_ || !handlerRunning_ || !bodyDone_ || watching_ || closed_ || peerGone_) return;
    watching_ = true;
    watchRead();
  }
  void watchRead() {
    while (watching_ && readReady_) {
      if (end_ - beg_ >= kWatchBacklog || !reserveRead(std::max(cap_, kBodyBufferMax))) return;
      const error_code ec = receive();
      if (ec == asio::error::would_block) return;
      if (ec) {
        watching_ = false;
        peerGone_ = true;
        if (ctx_) ctx_->cancel();
        return;
      }
    }
  }

  std::shared_ptr<Server::State> srv_;
  const ServerOptions& opts_;
  int fd_;
  const asio::any_io_executor ex_;
  Poller* const poller_;
  asio::steady_timer timer_;
  const Clock::time_point acceptedAt_;
  const std::string remote_;
  std::atomic<ConnState> state_{ConnState::New};
  bool closed_ = false;
  // Readiness as last seen: set by the poller's events, cleared by a read or
  // write that comes back short. Unknown at first, so assumed.
  bool readReady_ = true, writeReady_ = true;
  Waiter readWaiter_, writeWaiter_;

  // input
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, beg_ = 0, end_ = 0;

  // deadlines
  Clock::time_point deadline_ = kNever;
  Clock::time_point timerAt_ = kNever;
  Clock::time_point readDeadline_ = kNever;
  bool timerArmed_ = false, timedOut_ = false;
  std::uint64_t timerGen_ = 0;

  // the current request
  Head head_;
  BodySink sink_;
  std::optional<Parser> parser_;
  TargetParts target_;
  std::string pathBuf_;
  bool decodedPath_ = false;
  bool isHead_ = false;
  bool keepAlive_ = true;
  bool expect100_ = false, sent100_ = false;
  bool chunked_ = false;
  std::uint64_t contentLength_ = 0;
  bool bodyDone_ = true, bodyTaken_ = false, bodyFailed_ = false;
  bool handlerRunning_ = false;
  bool sent_ = false, writeFailed_ = false, closeAfter_ = false;
  bool watching_ = false, peerGone_ = false;
  std::optional<Context> ctx_;
  RequestImpl req_;
  ResponseImpl res_;

  // the response
  struct OutField {
    std::uint32_t off, nameLen, valueLen;
    bool live;
  };
  std::string outArena_;
  std::vector<OutField> outFields_;
  std::string out_;
  std::int64_t dateSec_ = -1;
  char date_[64] = {};
};

awaitable<void> Conn::run() {
  for (bool first = true; !closed_; first = false) {
    // Wait for the first byte of the next request.
    if (beg_ == end_) {
      if (first) {
        setDeadline(after(acceptedAt_, opts_.readHeaderTimeout));
      } else {
        setState(ConnState::Idle);
        if (srv_->shuttingDown.load()) co_return;
        maybeShrink();
        setDeadline(after(Clock::now(), opts_.idleTimeout));
      }
      reserveRead(kInitialBuffer);
      error_code ec = readRefused();
      while (!ec && (ec = receive()) == asio::error::would_block) ec = waited(co_await waitOp(readWaiter_));
      if (ec) co_return;
    }
    setState(ConnState::Active);
    const auto t0 = first ? acceptedAt_ : Clock::now();
    setDeadline(after(t0, opts_.readHeaderTimeout));

    startHead();
    HeadResult head;
    while ((head = parseHead()) == HeadResult::NeedMore) {
      if (!reserveRead(opts_.maxHeaderBytes + 4096)) {
        head = HeadResult::TooLarge;
        break;
      }
      error_code ec = readRefused();
      while (!ec && (ec = receive()) == asio::error::would_block) ec = waited(co_await waitOp(readWaiter_));
      if (ec) co_return;
    }
    if (head != HeadResult::Ok) {
      co_await replyError(head == HeadResult::TooLarge ? 431 : 400, {});
      co_return;
    }
    readDeadline_ = after(t0, opts_.readTimeout);
    clearDeadline();
    if (auto [status, detail] = prepareRequest(); status != 0) {
      co_await replyError(status, detail);
      co_return;
    }

    handlerRunning_ = true;
    bool aborted = false;
    try {
      co_await srv_->handler(req_, res_);
    } catch (...) {
      aborted = true;
    }
    handlerRunning_ = false;
    watching_ = false;
    // A handler that failed with an exception gets no made-up answer: the
    // client sees the connection end.
    if (aborted || closed_) co_return;
    if (!sent_) co_await send(200, {});
    if (closed_ || writeFailed_ || peerGone_) co_return;
    if (closeAfter_) {
      // Linger only when the client may still be sending: an unread body or
      // bytes of a next request.
      if (!bodyDone_ || end_ > beg_) co_await linger();
      co_return;
    }
    if (!bodyDone_ && !co_await drainBody()) {
      co_await linger();
      co_return;
    }
    parser_.reset();
  }
}

void Conn::startHead() {
  head_.clear();
  sink_ = BodySink{};
  parser_.emplace(head_, sink_);
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opts_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(boost::none);
}

// Feeds the buffered bytes to the parser until the header is complete.
Conn::HeadResult Conn::parseHead() {
  if (end_ == beg_) return HeadResult::NeedMore;
  error_code ec;
  const std::size_t n = parser_->put(asio::const_buffer(buf_.get() + beg_, end_ - beg_), ec);
  beg_ += n;
  if (!ec && parser_->is_header_done()) return HeadResult::Ok;
  if (ec == bhttp::error::header_limit) return HeadResult::TooLarge;
  if (ec && ec != bhttp::error::need_more) return HeadResult::Bad;
  return HeadResult::NeedMore;
}

// Checks what the parser leaves to us and fills the request state. Returns a
// status other than 0 when the request must be refused.
std::pair<int, std::string_view> Conn::prepareRequest() {
  const std::string_view method = head_.view(head_.method);
  if (!splitTarget(method, head_.view(head_.target), target_)) return {400, "invalid request target"};
  decodedPath_ = false;
  if (target_.rawPath.find('%') != std::string_view::npos) {
    pathBuf_.clear();
    if (!unescapePath(target_.rawPath, pathBuf_)) return {400, "invalid URL escape"};
    decodedPath_ = true;
  }
  if (head_.hosts > 1) return {400, "too many Host headers"};
  if (head_.hosts == 0 && head_.version >= 11 && method != "CONNECT")
    return {400, "missing required Host header"};
  // Only a plain "chunked" transfer coding is understood; anything else could
  // make us frame the body differently from a proxy in front of us.
  chunked_ = parser_->chunked();
  if (head_.transferEncodings > 0) {
    if (!chunked_ || head_.transferEncodings != 1 || !equalFold(trim(head_.view(head_.transferEncoding)), "chunked"))
      return {501, "unsupported transfer encoding"};
  }
  isHead_ = method == "HEAD";
  keepAlive_ = parser_->keep_alive();
  bodyDone_ = parser_->is_done();
  contentLength_ = parser_->content_length().value_or(0);
  expect100_ = false;
  sent100_ = false;
  if (head_.expects > 0 && head_.version >= 11) {
    if (!equalFold(trim(head_.view(head_.expect)), "100-continue")) return {417, {}};
    expect100_ = !bodyDone_;
  }
  bodyTaken_ = bodyFailed_ = false;
  sent_ = writeFailed_ = closeAfter_ = false;
  peerGone_ = false;
  ctx_.reset();
  outArena_.clear();
  outFields_.clear();
  return {0, {}};
}

awaitable<Body> Conn::readBody(std::size_t limit) {
  Body result;
  if (bodyTaken_ || closed_) {
    result.status = BodyStatus::Failed;
    co_return result;
  }
  bodyTaken_ = true;
  if (bodyDone_) {
    result.status = BodyStatus::Ok;
    maybeStartWatch();
    co_return result;
  }
  if (!chunked_ && contentLength_ > limit) {
    // Known too long: refuse without reading; the connection cannot be
    // reused since the body stays unread.
    closeAfter_ = true;
    result.status = BodyStatus::TooLarge;
    co_return result;
  }
  if (expect100_ && !sent100_ && !sent_) {
    sent100_ = true;
    const bool ok = co_await writeOut("HTTP/1.1 100 Continue\r\n\r\n", {});
    if (!ok) {
      bodyFailed_ = closeAfter_ = true;
      result.status = BodyStatus::Failed;
      co_return result;
    }
  }
  if (!chunked_) result.data.reserve(contentLength_);
  sink_.out = &result.data;
  sink_.limit = limit;
  result.status = co_await pumpBody();
  sink_.out = nullptr;
  if (result.status == BodyStatus::Ok) {
    maybeStartWatch();
  } else {
    result.data.clear();
    bodyFailed_ = closeAfter_ = true;
  }
  co_return result;
}

// Feeds the body to the parser, reading under the request's read deadline,
// until it is complete, passes the sink's limit, or fails.
awaitable<BodyStatus> Conn::pumpBody() {
  setDeadline(readDeadline_);
  parser_->eager(true);
  BodyStatus status = BodyStatus::Failed;
  for (;;) {
    if (end_ > beg_) {
      error_code ec;
      const std::size_t n = parser_->put(asio::const_buffer(buf_.get() + beg_, end_ - beg_), ec);
      beg_ += n;
      if (ec == bhttp::error::body_limit) {
        status = BodyStatus::TooLarge;
        break;
      }
      if (ec && ec != bhttp::error::need_more) break;
      if (parser_->is_done()) {
        status = BodyStatus::Ok;
        bodyDone_ = true;
        break;
      }
    }
    if (!reserveRead(std::max(cap_, kBodyBufferMax)) || co_await readSome()) break;
  }
  clearDeadline();
  co_return status;
}

// Reads and drops what is left of a body the handler did not read, so the
// connection can serve another request. False when that is not possible.
awaitable<bool> Conn::drainBody() {
  if (bodyFailed_) co_return false;
  sink_.out = nullptr;
  sink_.limit = sink_.seen + kDrainLimit;
  co_return co_await pumpBody() == BodyStatus::Ok;
}

void Conn::setHeader(std::string_view name, std::string_view value) {
  if (sent_) return;
  for (auto& f : outFields_)
    if (f.live && equalFold(std::string_view(outArena_).substr(f.off, f.nameLen), name)) f.live = false;
  OutField f{static_cast<std::uint32_t>(outArena_.size()), static_cast<std::uint32_t>(name.size()),
             static_cast<std::uint32_t>(value.size()), true};
  outArena_.append(name);
  outArena_.append(value);
  outFields_.push_back(f);
}

std::string_view Conn::responseHeader(std::string_view name) const {
  for (auto it = outFields_.rbegin(); it != outFields_.rend(); ++it) {
    if (!it->live) continue;
    const std::string_view a(outArena_);
    if (equalFold(a.substr(it->off, it->nameLen), name)) return a.substr(it->off + it->nameLen, it->valueLen);
  }
  return {};
}

void Conn::buildHead(int status, std::size_t bodyLen, bool withLength) {
  out_.clear();
  out_.append("HTTP/1.1 ");
  appendInt(out_, static_cast<std::uint64_t>(status));
  out_.push_back(' ');
  const std::string_view reason = statusText(status);
  if (!reason.empty()) {
    out_.append(reason);
  } else {
    out_.append("status code ");
    appendInt(out_, static_cast<std::uint64_t>(status));
  }
  out_.append("\r\n");
  bool haveDate = false;
  const std::string_view arena(outArena_);
  for (const auto& f : outFields_) {
    if (!f.live) continue;
    const std::string_view name = arena.substr(f.off, f.nameLen);
    const std::string_view value = arena.substr(f.off + f.nameLen, f.valueLen);
    // Framing is ours to decide.
    if (!isToken(name) || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        equalFold(name, "Connection"))
      continue;
    haveDate = haveDate || equalFold(name, "Date");
    out_.append(name);
    out_.append(": ");
    const std::size_t at = out_.size();
    out_.append(value);
    // A line break in a value would let it forge further headers.
    for (std::size_t i = at; i < out_.size(); ++i)
      if (out_[i] == '\r' || out_[i] == '\n' || out_[i] == '\0') out_[i] = ' ';
    out_.append("\r\n");
  }
  if (!haveDate) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != dateSec_) {
      dateSec_ = now;
      std::tm tm{};
      gmtime_r(&now, &tm);
      static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      std::snprintf(date_, sizeof date_, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                    tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
    }
    out_.append("Date: ");
    out_.append(date_, 29);
    out_.append("\r\n");
  }
  if (withLength) {
    out_.append("Content-Length: ");
    appendInt(out_, bodyLen);
    out_.append("\r\n");
  }
  if (closeAfter_) {
    if (head_.version >= 11) out_.append("Connection: close\r\n");
  } else if (head_.version < 11) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
}

awaitable<void> Conn::send(int status, std::string body) {
  if (sent_) co_return;
  sent_ = true;
  if (closed_) co_return;
  if (status < 100 || status > 999) status = 500;
  if (opts_.observer) opts_.observer->answered(status);
  if (!bodyDone_ && !bodyFailed_) {
    // A client waiting for "100 Continue" may never send the body; a long
    // remainder costs more to drain than a new connection.
    if ((expect100_ && !sent100_) || (!chunked_ && contentLength_ - sink_.seen > kDrainLimit))
      closeAfter_ = true;
  }
  if (!keepAlive_ || srv_->shuttingDown.load() || peerGone_ || hasToken(responseHeader("Connection"), "close"))
    closeAfter_ = true;
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  const bool withLength = bodyAllowed && !(isHead_ && body.empty());
  buildHead(status, body.size(), withLength);
  std::string_view rest = (bodyAllowed && !isHead_) ? std::string_view(body) : std::string_view{};
  if (rest.size() <= kInlineBody) {
    // One buffer, one plain send.
    out_.append(rest);
    rest = {};
  }
  // Inline rather than through writeOut: the common answer then costs no
  // coroutine frame and no suspension.
  const ssize_t n = writeNow(out_, rest);
  bool ok = n >= 0;
  if (ok && static_cast<std::size_t>(n) < out_.size() + rest.size()) {
    setDeadline(after(Clock::now(), opts_.writeTimeout));
    ok = co_await writeRest(out_, rest, static_cast<std::size_t>(n));
    clearDeadline();
  }
  if (!ok) writeFailed_ = true;
}

// Sends what the socket takes at once, without waiting: most answers fit in
// the send buffer and leave in this one call, with no trip through the
// reactor. Returns the bytes sent (0 when the buffer is full), or -1 when the
// connection failed.
ssize_t Conn::writeNow(std::string_view head, std::string_view body) {
  if (fd_ < 0) return -1;
  if (!writeReady_) return 0;
  const std::size_t total = head.size() + body.size();
  ssize_t n;
  do {
    if (body.empty()) {
      n = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    if (static_cast<std::size_t>(n) < total) writeReady_ = false;
    return n;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    writeReady_ = false;
    return 0;
  }
  return -1;
}

// Writes what writeNow left (from offset done on), waiting for the poller
// whenever the socket's buffer is full, under the current deadline.
awaitable<bool> Conn::writeRest(std::string_view head, std::string_view body, std::size_t done) {
  for (;;) {
    if (done < head.size()) {
      head.remove_prefix(done);
    } else {
      body.remove_prefix(done - head.size());
      head = {};
    }
    if (head.empty() && body.empty()) co_return true;
    if (closed_ || expired()) co_return false;
    if (!writeReady_ && waited(co_await waitOp(writeWaiter_))) co_return false;
    const ssize_t n = head.empty() ? writeNow(body, {}) : writeNow(head, body);
    if (n < 0) co_return false;
    done = static_cast<std::size_t>(n);
  }
}

awaitable<bool> Conn::writeOut(std::string_view head, std::string_view body) {
  const ssize_t n = writeNow(head, body);
  if (n < 0) co_return false;
  if (static_cast<std::size_t>(n) == head.size() + body.size()) co_return true;
  setDeadline(after(Clock::now(), opts_.writeTimeout));
  const bool ok = co_await writeRest(head, body, static_cast<std::size_t>(n));
  clearDeadline();
  co_return ok;
}

awaitable<void> Conn::replyError(int status, std::string_view detail) {
  if (opts_.observer) opts_.observer->answered(status);
  std::string body = std::to_string(status);
  body.push_back(' ');
  body.append(statusText(status));
  if (!detail.empty()) {
    body.append(": ");
    body.append(detail);
  }
  out_.clear();
  out_.append("HTTP/1.1 ");
  out_.append(std::to_string(status));
  out_.push_back(' ');
  out_.append(statusText(status));
  out_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  appendInt(out_, body.size());
  out_.append("\r\nConnection: close\r\n\r\n");
  const bool ok = co_await writeOut(out_, body);
  if (ok) co_await linger();
}

awaitable<void> Conn::linger() {
  if (closed_ || fd_ < 0 || ::shutdown(fd_, SHUT_WR) != 0) co_return;
  setDeadline(Clock::now() + kLingerTime);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    beg_ = end_ = 0;
    if (!reserveRead(kInitialBuffer) || co_await readSome()) break;
    total += end_;
  }
  beg_ = end_ = 0;
  clearDeadline();
}

// ---- RequestImpl / ResponseImpl ----

std::string_view RequestImpl::method() const { return c_.head().view(c_.head().method); }
std::string_view RequestImpl::target() const { return c_.head().view(c_.head().target); }
std::string_view RequestImpl::rawPath() const { return c_.rawPath(); }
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

void ResponseImpl::setHeader(std::string_view name, std::string_view value) { c_.setHeader(name, value); }
std::string_view ResponseImpl::header(std::string_view name) const { return c_.responseHeader(name); }
awaitable<void> ResponseImpl::send(int status, std::string body) { return c_.send(status, std::move(body)); }
bool ResponseImpl::sent() const { return c_.sent(); }

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE;
}

std::string formatSockaddr(const sockaddr_storage& addr, socklen_t len) {
  tcp::endpoint ep;
  if (len > ep.capacity()) return {};
  std::memcpy(ep.data(), &addr, len);
  ep.resize(len);
  return formatEndpoint(ep);
}

// Takes every pending connection each time the listening socket is
// readable, and hands each to the next context in turn.
awaitable<void> acceptLoop(std::shared_ptr<Server::State> s) {
  Error result;
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(s->acceptStrand);
  while (result.ok()) {
    auto [ec] = co_await s->acceptor.async_wait(tcp::acceptor::wait_read, kOp);
    if (ec) {
      result = s->shuttingDown.load() ? Error(kServerClosed) : Error("accept tcp " + s->bound + ": " + errorText(ec));
      break;
    }
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(s->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const error_code aec(errno, boost::system::system_category());
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (s->shuttingDown.load()) {
          result = Error(kServerClosed);
        } else if (temporaryAcceptError(aec)) {
          // Out of descriptors or memory: wait and try again rather than
          // end the listener.
          backoff = std::min(backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                             std::chrono::milliseconds(1000));
          pause.expires_after(backoff);
          co_await pause.async_wait(kOp);
        } else {
          result = Error("accept tcp " + s->bound + ": " + errorText(aec));
        }
        break;
      }
      backoff = backoff.zero();
      if (s->shuttingDown.load()) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<Conn>(s, fd, formatSockaddr(addr, len), s->nextPlacement());
      if (!s->add(conn.get())) continue;  // closed meanwhile; the socket closes with conn
      asio::co_spawn(conn->executor(), Conn::start(conn), asio::detached);
    }
  }
  std::lock_guard lock(s->mu);
  s->acceptDone = true;
  s->acceptResult = result;
  s->cv.notify_all();
}

}  // namespace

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
          if (self->conns.count(static_cast<Conn*>(tag)) != 0) c = static_cast<Conn*>(tag)->weak_from_this().lock();
        }
        if (!c) return;
        auto ex = c->executor();
        asio::post(ex, [c = std::move(c), events] { c->onEvents(events); });
      };
    }
    asio::any_io_executor ex =
        strands ? asio::any_io_executor(asio::make_strand(*ctx)) : asio::any_io_executor(ctx->get_executor());
    auto p = Poller::make(std::move(ex), std::move(dispatch));
    if (!p) return Error(std::string("epoll: ") + std::strerror(errno));
    pollers.push_back(std::move(p));
  }
  return {};
}

template <class Fn>
void Server::State::forEachConnLocked(Fn fn) {
  for (Conn* c : conns) {
    // A connection being destroyed waits for mu in its destructor; skip it.
    if (auto sp = c->weak_from_this().lock()) fn(std::move(sp));
  }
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
  tcp::endpoint ep;
  std::string shown;
  if (Error e = resolveListen(s.io, s.opts.address, ep, shown)) return e;
  const std::string prefix = "listen tcp " + shown + ": ";
  error_code ec;
  s.acceptor.open(ep.protocol(), ec);
  if (ec) return Error(prefix + "socket: " + errorText(ec));
  if (ep.address().is_v6() && ep.address().is_unspecified()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  const char* step = "bind: ";
  s.acceptor.bind(ep, ec);
  if (!ec) {
    step = "listen: ";
    s.acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  }
  if (!ec) s.acceptor.non_blocking(true, ec);  // connections are taken until EAGAIN
  if (ec) {
    Error e(prefix + step + errorText(ec));
    error_code ig;
    s.acceptor.close(ig);
    return e;
  }
  auto local = s.acceptor.local_endpoint(ec);
  s.bound = ec ? shown : formatEndpoint(local);
  if (!ec && local.address().is_v6() && local.address().is_unspecified())
    s.bound = "[::]:" + std::to_string(local.port());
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

Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.closed) s.stopAcceptingLocked();
  // Idle connections are closed now and again on every pass: a connection
  // that finishes a request sees the shutdown and closes itself, but a fresh
  // one becomes closable only after its grace period.
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    const auto now = Clock::now();
    s.forEachConnLocked([now](std::shared_ptr<Conn> c) {
      auto ex = c->executor();
      asio::post(ex, [c = std::move(c), now] { c->closeIfIdle(now); });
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
