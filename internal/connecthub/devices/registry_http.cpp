#include "internal/connecthub/devices/registry_http.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/connecthub/devices/codes.h"
#include "internal/platform/json/json.h"

namespace qx::devices {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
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
};

// What the transport produced: a transport failure (err set), or the status
// and the exact bytes of the body's first JSON value.
struct Answer {
  Error err;
  unsigned status = 0;
  std::string value;
};

Answer failed(std::string_view code) {
  Answer a;
  a.err = Error(code);
  return a;
}

// A header value must not be able to end its line or start another: the
// request is not sent when the key holds a control character.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Fills t from a parsed URL; false when no request can be sent to it (a
// scheme other than http and https, no host, a port out of range).
bool split(const boost::urls::url_view& u, Target& t) {
  switch (u.scheme_id()) {
    case boost::urls::scheme::http: t.tls = false; break;
    case boost::urls::scheme::https: t.tls = true; break;
    default: return false;
  }
  if (!u.has_authority()) return false;
  t.host = u.host_address();  // percent-decoded: a name must not hide controls
  if (t.host.empty() || !validHeaderValue(t.host)) return false;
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
  t.path = u.encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return true;
}

// Everything one call's connection owns. Shared with the handlers of the
// deadline and of name resolution, which may outlive the call by a moment;
// all of it is touched only on the call's strand.
struct Call {
  explicit Call(const asio::any_io_executor& ex)
      : resolver(ex), socket(ex), deadline(ex), waker(ex, asio::steady_timer::time_point::max()) {}

  tcp::resolver resolver;
  tcp::socket socket;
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
    error_code ignored;
    socket.close(ignored);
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
  Relay(asio::any_io_executor ex, std::weak_ptr<Call> call) : ex_(std::move(ex)), call_(std::move(call)) {}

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
  call->resolver.async_resolve(
      t.host, t.port, [call](error_code ec, const tcp::resolver::results_type& results) {
        call->resolved = true;
        call->resolveError = ec;
        for (const auto& r : results) call->endpoints.push_back(r.endpoint());
        call->waker.cancel();
      });
  if (!call->resolved && !call->aborted) co_await call->waker.async_wait(kUse);
  if (call->aborted || !call->resolved || call->resolveError || call->endpoints.empty())
    co_return Error(kUnavailable);
  co_return Error();
}

// Sends the request and reads the answer up to the end of the body's first
// JSON value, on a connected stream (plain or TLS).
template <class Stream>
asio::awaitable<Answer> exchange(Call& call, Stream& stream, const Target& t, std::string_view key,
                                 std::string input) {
  {
    http::request<http::string_body> req{http::verb::post, t.path, 11};
    req.set(http::field::host, t.hostHeader);
    std::string auth = "Bearer ";
    auth += key;
    req.set(http::field::authorization, auth);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(input);
    req.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, req, kUse);
    if (ec) co_return failed(kUnavailable);
  }

  boost::beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);  // the scanner below enforces the limit
    parser->header_limit(kHeaderLimit);
    auto [ec, n] = co_await http::async_read_header(stream, buf, *parser, kUse);
    if (ec) co_return failed(kUnavailable);
    unsigned s = parser->get().result_int();
    if (s < 100 || s >= 200 || s == 101) break;  // interim answers are skipped
  }

  // From here on the answer has arrived: a failure while reading the body
  // means the envelope is incomplete, unless the caller walked away.
  Answer answer;
  answer.status = parser->get().result_int();
  json::FirstValueScanner scanner;
  std::string& body = answer.value;
  std::size_t have = 0;
  json::FirstValueScanner::Status status = json::FirstValueScanner::Status::NeedMore;
  while (status == json::FirstValueScanner::Status::NeedMore) {
    if (parser->is_done()) {
      status = scanner.finish();
      break;
    }
    if (have >= kRegistryBodyLimit) break;
    std::size_t want = std::min(kRegistryBodyLimit - have, std::max<std::size_t>(have, 4096));
    body.resize(have + want);
    parser->get().body().data = body.data() + have;
    parser->get().body().size = want;
    parser->get().body().more = true;
    auto [ec, n] = co_await http::async_read_some(stream, buf, *parser, kUse);
    std::size_t got = want - parser->get().body().size;
    if (got > 0) status = scanner.feed(std::string_view(body.data() + have, got));
    have += got;
    if (ec == http::error::need_buffer) ec = {};
    if (ec && status == json::FirstValueScanner::Status::NeedMore && !parser->is_done()) {
      co_return failed(co_await abandoned(call) ? kUnavailable : kInvalid);
    }
  }
  if (status != json::FirstValueScanner::Status::Complete) co_return failed(kInvalid);
  body.resize(scanner.end());
  co_return answer;
}

// tls: the client context for https targets, null for http.
asio::awaitable<Answer> transport(Target t, ClientSettings settings,
                                  std::shared_ptr<asio::ssl::context> tls, std::string key,
                                  std::string input, Context ctx) {
  auto ex = co_await asio::this_coro::executor;  // the call's own strand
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

  if (Error err = co_await resolve(call, t)) co_return failed(err.text());
  {
    auto [ec, ep] = co_await asio::async_connect(call->socket, call->endpoints, kUse);
    if (ec) co_return failed(kUnavailable);
  }
  if (!t.tls) co_return co_await exchange(*call, call->socket, t, key, std::move(input));

  asio::ssl::stream<tcp::socket&> stream(call->socket, *tls);
  SSL* ssl = stream.native_handle();
  bool named = t.literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 &&
                               SSL_set1_host(ssl, t.host.c_str()) == 1;
  if (!named) co_return failed(kUnavailable);
  if (auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUse); hec)
    co_return failed(kUnavailable);
  co_return co_await exchange(*call, stream, t, key, std::move(input));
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

// Built outside the lock, so a slow first load never blocks other calls; a
// race only builds a spare. A load that fails is not kept: the next call
// tries again.
struct RegistryHTTP::Trust {
  std::mutex mu;
  std::string caFile;
  std::shared_ptr<boost::asio::ssl::context> tls;

  std::shared_ptr<boost::asio::ssl::context> get(const std::string& file) {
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
};

RegistryHTTP::RegistryHTTP() : trust_(std::make_shared<Trust>()) {}

RegistryHTTP::RegistryHTTP(std::string url, std::string key, std::optional<ClientSettings> client)
    : URL(std::move(url)), Key(std::move(key)), Client(std::move(client)),
      trust_(std::make_shared<Trust>()) {}

boost::asio::awaitable<Error> RegistryHTTP::Call(Context ctx, std::string_view action,
                                                 std::string input, Sink output) {
  std::string joined = URL;
  joined += "/quorix/internal/bpi/";
  joined += action;
  auto parsed = boost::urls::parse_uri_reference(joined);
  // The message names the fault, never the URL: it may carry credentials.
  if (!parsed) co_return Error("registry URL: " + parsed.error().message());
  Target target;
  if (!split(*parsed, target) || !validHeaderValue(Key) || ctx.cancelled())
    co_return Error(kUnavailable);

  ClientSettings settings = Client.value_or(ClientSettings{});
  std::shared_ptr<asio::ssl::context> tls;
  if (target.tls) {
    tls = trust_ ? trust_->get(settings.CAFile) : clientContext(settings.CAFile);
    if (!tls) co_return Error(kUnavailable);
  }
  auto ex = co_await asio::this_coro::executor;
  Answer answer;
  try {
    // The exchange runs on a strand of its own so that the deadline and the
    // context's cancellation never race with it, whatever executor the caller
    // runs on.
    answer = co_await asio::co_spawn(
        asio::make_strand(ex),
        transport(std::move(target), std::move(settings), std::move(tls), Key, std::move(input), ctx),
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
