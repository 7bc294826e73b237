#include "internal/connecthub/registryclient/registry_http.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/connecthub/registryclient/registry_pool.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/text.h"
#include "internal/platform/json/json.h"

namespace qx::devices {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUnavailable = codes::kRegistryUnavailable;
constexpr std::string_view kInvalid = codes::kRegistryResponseInvalid;
constexpr std::string_view kRejected = codes::kRegistryRejected;

// Registry answers larger headers than this are refused as no answer.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// Where one call goes, taken apart from the joined URL.
struct Target {
  bool tls = false;
  bool literal = false;  // host is an IP address, not a name
  std::string host;      // without brackets, percent-decoded
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string path;        // origin-form: path and query, never the fragment
  std::string origin;      // scheme://host:port, what a kept connection is good for
};

// What the transport produced: a transport failure (err set), or the status
// and the exact bytes of the body's first JSON value.
struct Answer {
  Error err;
  unsigned status = 0;
  std::string value;
  bool heard = false;     // some byte of the answer arrived
  bool reusable = false;  // the whole message was read and the registry keeps the connection
};

Answer failed(std::string_view code, bool heard = false) {
  Answer a;
  a.err = Error(code);
  a.heard = heard;
  return a;
}

// Fills t from a parsed URL; false when no request can be sent to it (a
// scheme other than http and https, no host, a port out of range).
bool split(const boost::urls::url_view& u, Target& t) {
  switch (u.scheme_id()) {
    case boost::urls::scheme::http:
      t.tls = false;
      break;
    case boost::urls::scheme::https:
      t.tls = true;
      break;
    default:
      return false;
  }
  if (!u.has_authority()) return false;
  t.host = u.host_address();  // percent-decoded: a name must not hide controls
  if (t.host.empty() || !http::validHeaderValue(t.host)) return false;
  t.literal = u.host_type() == boost::urls::host_type::ipv4 ||
              u.host_type() == boost::urls::host_type::ipv6;
  std::string_view port = u.port();
  if (port.empty()) {
    t.port = t.tls ? "443" : "80";
  } else {
    unsigned long n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<unsigned>(c - '0');  // the grammar allows digits only
      if (n > 65535) return false;
    }
    t.port = std::to_string(n);
  }
  t.hostHeader = u.encoded_host_and_port();
  t.origin = std::string(t.tls ? "https://" : "http://") + t.host + ":" + t.port;
  t.path = u.encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return true;
}

// Everything one call owns. Shared with the handlers of the deadline and of
// name resolution, which may outlive the call by a moment; all of it is
// touched only on the call's strand.
struct Call {
  explicit Call(const asio::any_io_executor& ex)
      : resolver(ex), deadline(ex), waker(ex, asio::steady_timer::time_point::max()) {}

  tcp::resolver resolver;
  std::unique_ptr<RegistryConnection> conn;  // the connection in use, if any
  asio::steady_timer deadline;
  asio::steady_timer waker;  // wakes the call when resolving ends or it is aborted

  bool aborted = false;
  bool byCaller = false;  // aborted by the caller's context, not the deadline
  bool resolved = false;
  error_code resolveError;
  std::vector<tcp::endpoint> endpoints;

  // Stops every pending operation at once; they complete with errors.
  void abort(bool caller) {
    if (aborted) return;
    aborted = true;
    byCaller = caller;
    close();
  }

  void close() {
    if (conn) conn->conn.Close();
    resolver.cancel();
    waker.cancel();
    deadline.cancel();
  }
};

// Carries the context's cancellation onto the call's strand. The context runs
// its callback on the cancelling thread and may run, or destroy, its copy of
// it after the call has ended and even after the call's io_context is gone.
// So the callback holds only this relay, which the call detaches before it
// ends: from then on firing does nothing and nothing it holds needs Asio.
class Relay {
 public:
  Relay(asio::any_io_executor ex, std::weak_ptr<Call> call)
      : ex_(std::move(ex)), call_(std::move(call)) {}

  void fire() {
    std::lock_guard lock(mu_);
    if (!ex_) return;
    asio::post(*ex_, [call = call_] {
      if (auto c = call.lock()) c->abort(true);
    });
  }

  void detach() {
    std::lock_guard lock(mu_);
    ex_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<asio::any_io_executor> ex_;  // the call's strand, until detached
  std::weak_ptr<Call> call_;
};

// The call was abandoned by the caller: its context, or Asio cancellation of
// the awaiting coroutine.
asio::awaitable<bool> abandoned(const Call& call) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return call.byCaller || cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<Error> resolve(std::shared_ptr<Call> call, const Target& t) {
  if (t.literal) {
    error_code ec;
    auto addr = asio::ip::make_address(t.host, ec);
    if (ec) co_return Error(kUnavailable);
    call->endpoints.emplace_back(addr, static_cast<unsigned short>(std::stoul(t.port)));
    co_return Error();
  }
  // Name resolution cannot be interrupted once it runs, so the call waits on
  // the waker instead of the resolver: an abort wakes it at once and the
  // resolver finishes on its own.
  call->resolver.async_resolve(t.host, t.port,
                               [call](error_code ec, const tcp::resolver::results_type& results) {
                                 call->resolved = true;
                                 call->resolveError = ec;
                                 for (const auto& r : results)
                                   call->endpoints.push_back(r.endpoint());
                                 call->waker.cancel();
                               });
  if (!call->resolved && !call->aborted) co_await call->waker.async_wait(kUse);
  if (call->aborted || !call->resolved || call->resolveError || call->endpoints.empty())
    co_return Error(kUnavailable);
  co_return Error();
}

// Sends the request and reads the answer up to the end of the body's first
// JSON value, on a connected connection (plain or TLS).
asio::awaitable<Answer> exchange(Call& call, http::ClientConnection& c, const Target& t,
                                 std::string_view key, const std::string& input) {
  std::string auth = "Bearer ";
  auth += key;
  const http::ClientHeader headers[] = {
      {"Host", t.hostHeader}, {"Authorization", auth}, {"Content-Type", "application/json"}};
  if (Error err = co_await c.Send({boost::beast::http::verb::post, t.path, headers, input}))
    co_return failed(kUnavailable);
  if (Error err = co_await c.ReadHead(kHeaderLimit)) co_return failed(kUnavailable, c.Heard());

  // From here on the answer has arrived: a failure while reading the body
  // means the envelope is incomplete, unless the caller walked away.
  Answer answer;
  answer.heard = true;
  answer.status = c.Status();
  json::FirstValueScanner scanner;
  std::string& body = answer.value;
  std::size_t have = 0;
  json::FirstValueScanner::Status status = json::FirstValueScanner::Status::NeedMore;
  while (status == json::FirstValueScanner::Status::NeedMore) {
    if (c.BodyDone()) {
      status = scanner.finish();
      break;
    }
    if (have >= kRegistryBodyLimit) break;
    std::size_t want = std::min(kRegistryBodyLimit - have, std::max<std::size_t>(have, 4096));
    body.resize(have + want);
    std::size_t got = 0;
    Error err = co_await c.ReadSome(body.data() + have, want, got);
    if (got > 0) status = scanner.feed(std::string_view(body.data() + have, got));
    have += got;
    if (err && status == json::FirstValueScanner::Status::NeedMore && !c.BodyDone()) {
      co_return failed(co_await abandoned(call) ? kUnavailable : kInvalid, true);
    }
  }
  if (status != json::FirstValueScanner::Status::Complete) co_return failed(kInvalid, true);
  body.resize(scanner.end());
  // Only a message read to its very end, with nothing after it, leaves the
  // connection ready for another request.
  answer.reusable = c.Reusable();
  co_return answer;
}

// Opens a new connection for the call into call->conn: TCP, and for https
// the TLS handshake (offering the pool's kept session, when pooled). The
// socket is made on where: the pool's context, or the call's own strand.
asio::awaitable<Error> open(std::shared_ptr<Call> call, const Target& t, asio::ssl::context* tls,
                            RegistryPool* pool) {
  if (call->endpoints.empty()) {
    if (Error err = co_await resolve(call, t)) co_return err;
  }
  // An abort that came before the socket existed had nothing to close.
  if (call->aborted) co_return Error(kUnavailable);
  call->conn =
      std::make_unique<RegistryConnection>(pool ? pool->executor() : call->deadline.get_executor());
  RegistryConnection& c = *call->conn;
  c.origin = t.origin;
  // A kept connection leaves the kernel's start-up quick acknowledgements
  // behind: a request written in two pieces would wait for a delayed
  // acknowledgement before its second.
  if (Error err = co_await c.conn.Connect(call->endpoints, {}, pool != nullptr))
    co_return Error(kUnavailable);
  if (!t.tls) co_return Error();

  if (!c.conn.StartTls(*tls, t.host, t.literal)) co_return Error(kUnavailable);
  if (pool) pool->offerSession(t.origin, c.conn.ssl());
  if (Error err = co_await c.conn.Handshake()) co_return Error(kUnavailable);
  co_return Error();
}

// tls: the client context for https targets, null for http. pool: the shared
// client's connections, null for a connection of the call's own. repeatable:
// the action may be sent again (see repeatable() below).
asio::awaitable<Answer> transport(Target t, ClientSettings settings,
                                  std::shared_ptr<asio::ssl::context> tls, RegistryPool* pool,
                                  bool repeatable, std::string key, std::string input,
                                  Context ctx) {
  auto ex = co_await asio::this_coro::executor;  // the call's strand, or the pool's one thread
  auto call = std::make_shared<Call>(ex);
  auto relay = std::make_shared<Relay>(ex, call);
  struct Closer {
    Call& call;
    Relay& relay;
    ~Closer() {
      relay.detach();
      call.close();
    }
  } closer{*call, *relay};

  Context::Subscription sub = ctx.subscribe([relay] { relay->fire(); });
  if (settings.Timeout.count() > 0) {
    call->deadline.expires_after(settings.Timeout);
    call->deadline.async_wait([call](error_code ec) {
      if (!ec) call->abort(false);
    });
  }

  for (int attempt = 0;; ++attempt) {
    if (pool && attempt == 0) call->conn = pool->take(t.origin);
    const bool reused = call->conn != nullptr;
    if (!reused) {
      if (Error err = co_await open(call, t, tls.get(), pool)) co_return failed(err.text());
    }
    if (call->aborted) co_return failed(kUnavailable);
    RegistryConnection& c = *call->conn;
    Answer answer = co_await exchange(*call, c.conn, t, key, input);
    // A kept connection that the registry closed just as it was taken fails
    // before any byte of an answer: the request was most likely never
    // processed, and one that may safely arrive twice goes again, once, on a
    // new connection, under the same deadline.
    if (answer.err && reused && !answer.heard && repeatable && !call->aborted) {
      call->conn.reset();
      continue;
    }
    if (pool && !answer.err && answer.reusable && !call->aborted) {
      if (c.conn.ssl() && c.uses == 0) pool->keepSession(t.origin, c.conn.ssl());
      ++c.uses;
      pool->give(std::move(call->conn));
    }
    co_return answer;
  }
}

// Actions that change nothing, or whose repeat the registry recognises
// ("enroll" carries its request_id): only these are sent again after a kept
// connection failed. A challenge, a consume or a sample never arrives twice.
bool repeatable(std::string_view action) {
  return action == "device" || action == "peers" || action == "enroll";
}

// A client context that verifies peers against caFile, or the system's
// default store when it is empty; null when the certificates cannot be loaded.
std::shared_ptr<asio::ssl::context> clientContext(const std::string& caFile) {
  std::shared_ptr<asio::ssl::context> tls;
  try {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception&) {
    return nullptr;
  }
  error_code ec;
  if (caFile.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(caFile, ec);
  }
  if (ec) return nullptr;
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// The answer's envelope. data keeps its exact text; a null error leaves the
// text empty.
struct Envelope {
  json::Raw Data;
  std::string Error;
};

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::Envelope> {
  static constexpr auto list = std::tuple{field("data", &qx::devices::Envelope::Data),
                                          field("error", &qx::devices::Envelope::Error)};
};

namespace qx::devices {

// What the calls of one RegistryHTTP share: the https trust store and, for a
// shared client, the pool of kept connections.
struct RegistryHTTP::Shared {
  std::mutex mu;
  std::string caFile;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::shared_ptr<RegistryPool> pool;

  // Built outside the lock, so a slow first load never blocks other calls; a
  // race only builds a spare. A load that fails is not kept: the next call
  // tries again.
  std::shared_ptr<boost::asio::ssl::context> trust(const std::string& file) {
    {
      std::lock_guard lock(mu);
      if (tls && caFile == file) return tls;
    }
    auto fresh = clientContext(file);
    if (!fresh) return nullptr;
    std::lock_guard lock(mu);
    tls = fresh;
    caFile = file;
    return fresh;
  }

  // Made on the first shared-client call. A pool replaced because the
  // settings changed ends when its last call does.
  std::shared_ptr<RegistryPool> connections(std::size_t idle) {
    std::lock_guard lock(mu);
    if (!pool || pool->capacity() != idle) pool = std::make_shared<RegistryPool>(idle);
    return pool;
  }
};

RegistryHTTP::RegistryHTTP() : shared_(std::make_shared<Shared>()) {}

RegistryHTTP::RegistryHTTP(std::string url, std::string key, std::optional<ClientSettings> client)
    : URL(std::move(url)),
      Key(std::move(key)),
      Client(std::move(client)),
      shared_(std::make_shared<Shared>()) {}

bool RegistryHTTP::TrustsCAFile(const std::string& file) { return clientContext(file) != nullptr; }

boost::asio::awaitable<Error> RegistryHTTP::Call(Context ctx, std::string_view action,
                                                 std::string input, Sink output) {
  std::string joined = URL;
  joined += "/quorix/internal/bpi/";
  joined += action;
  auto parsed = boost::urls::parse_uri_reference(joined);
  // The message names the fault, never the URL: it may carry credentials.
  if (!parsed) co_return Error("registry URL: " + parsed.error().message());
  Target target;
  std::string key = KeySource ? *KeySource->load() : Key;
  if (!split(*parsed, target) || !http::validHeaderValue(key) || ctx.cancelled())
    co_return Error(kUnavailable);

  ClientSettings settings = Client.value_or(ClientSettings{});
  std::shared_ptr<asio::ssl::context> tls;
  if (target.tls) {
    tls = shared_ ? shared_->trust(settings.CAFile) : clientContext(settings.CAFile);
    if (!tls) co_return Error(kUnavailable);
  }
  // Held until the call is over, so the pool never ends on its own thread.
  std::shared_ptr<RegistryPool> pool;
  if (settings.Connections > 0) {
    if (!shared_) co_return Error(kUnavailable);  // a moved-from value
    pool = shared_->connections(settings.Connections);
  }
  // The exchange runs where the deadline and the context's cancellation never
  // race with it, whatever executor the caller runs on: a per-call client's on
  // a strand of its own; a shared client's on the pool's context, where its
  // connections live, which one thread runs and so needs no strand. (A strand
  // there would also be a heap-held executor whose last two references drop
  // on different threads, which the thread sanitizer cannot follow.)
  asio::any_io_executor runOn = co_await asio::this_coro::executor;
  runOn = pool ? pool->executor() : asio::any_io_executor(asio::make_strand(runOn));
  Answer answer;
  try {
    answer = co_await asio::co_spawn(
        runOn,
        transport(std::move(target), std::move(settings), std::move(tls), pool.get(),
                  repeatable(action), std::move(key), std::move(input), ctx),
        asio::use_awaitable);
  } catch (const std::exception&) {
    co_return Error(kUnavailable);  // e.g. out of memory while connecting
  }
  if (answer.err) co_return answer.err;
  co_return readEnvelope(answer.status, answer.value, output);
}

Error readEnvelope(unsigned status, std::string_view value, const Sink& output) {
  std::optional<Envelope> envelope;  // a top-level null leaves it absent
  if (json::decode(value, envelope, json::Mode::Lenient)) return Error(kInvalid);
  Envelope env = envelope.value_or(Envelope{});
  if (status != 200 || !env.Error.empty()) {
    if (env.Error.starts_with("CONNECT_")) return Error(std::move(env.Error));
    return Error(kRejected);
  }
  // A null data means "nothing to report": the output stays as it was.
  if (env.Data.text == "null" || !output) return Error();
  return output(env.Data.text);
}

}  // namespace qx::devices
