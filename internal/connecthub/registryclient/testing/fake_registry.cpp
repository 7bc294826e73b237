/*
 * Runs a scripted HTTP/1.1 server on a loopback port, plain or over TLS, with all its network work
 * on one thread of its own. An accept loop starts one coroutine per connection, which repeats an
 * exchange: read a request, record it, choose a reply, write it out piece by piece. Test threads
 * script replies and read records and counters through the same Impl, under its mutex. Shutdown
 * has a fixed order: the thread must have ended before the io_context and the coroutines it holds
 * are destroyed.
 */
#include "internal/connecthub/registryclient/testing/fake_registry.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "internal/platform/core/ascii.h"

namespace qx::devices::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Awaitable = asio::awaitable<void>;

namespace {

// Errors come back as values instead of exceptions, so a peer that goes away simply ends its
// coroutine.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// What one read of a connection takes at most, and the size of the scratch
// space a body passes through.
constexpr std::size_t kReadChunk = 64 << 10;

// Test-only certificate: a fresh key and a self-signed certificate for the
// given names, returned as PEM texts. Failures throw: this runs in a test's
// set-up, where an exception is the clearest report.
std::pair<std::string, std::string> selfSigned(const std::vector<std::string>& names) {
  auto fail = [](const char* what) {
    throw std::runtime_error(std::string("fake registry: ") + what);
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) fail("certificate allocation");
  // Versions count from zero: 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts an hour in the past, so a slightly slow clock does not find the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake registry"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    boost::system::error_code ec;
    asio::ip::make_address(n, ec);
    san += (ec ? "DNS:" : "IP:") + n;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    // With no names given, the certificate carries no alternative name at all.
    if (nid == NID_subject_alt_name && value.empty()) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("certificate extension");
    // The certificate takes a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing");

  auto toPEM = [&](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !write(bio.get())) fail("PEM encoding");
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied out before bio is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  std::string certPEM = toPEM([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  std::string keyPEM = toPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return {certPEM, keyPEM};
}

// Builds the status line and headers. A Content-Length scripted in the reply is sent as it stands,
// even when it disagrees with bodySize; that is how a reply can promise more than it sends.
std::string head(const Reply& r, std::size_t bodySize) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " ";
  h += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status))));
  h += "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : r.headers) {
    if (equalFold(name, "content-length")) hasLength = true;
    h += name + ": " + value + "\r\n";
  }
  // These statuses never have a body in HTTP, so no length is added for them.
  bool bodiless = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (r.chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (!hasLength && !bodiless) {
    h += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  h += "\r\n";
  return h;
}

// Chunk sizes are written in hexadecimal: 26 gives "a" first, then "1" in front, so "1a". The
// do-while makes zero come out as "0" rather than as nothing.
std::string hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n);
  return s;
}

}  // namespace

// Names compare without regard to case; when a header is repeated, the first one wins.
std::optional<std::string> Received::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return std::nullopt;
}

// The body becomes a single piece, even when empty; head() adds the length when the reply is sent.
Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = {std::move(body)};
  return r;
}

// Owned jointly by the FakeRegistry and by the coroutines waiting in io, which Impl itself owns.
// That circle is broken only when Stop() destroys io.
struct FakeRegistry::Impl {
  // Held by pointer so that Stop() can destroy the context, and with it every
  // pending coroutine and socket, while Impl itself lives on.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
  // Empty for plain HTTP. Filled before the thread starts, and read without the lock from then on.
  std::optional<asio::ssl::context> tls;
  std::string certPEM;
  unsigned short port = 0;
  std::thread thread;
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;  // guards everything below
  std::deque<Reply> queue;
  std::map<std::string, std::function<Reply(const Received&)>, std::less<>> answers;
  std::optional<Reply> otherwise;
  std::deque<Received> requests;  // a record stays where it is while later ones arrive
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::size_t handshakes = 0;
  std::size_t resumed = 0;
  // Set, like the two limits below, before the thread starts and not changed later, so exchange()
  // reads them without the lock.
  bool keepAlive = false;
  std::chrono::milliseconds idleTimeout{0};
  std::size_t bodyKept = SIZE_MAX;

  // Records the request, then picks its reply: the oldest queued one whatever the action, else the
  // answer for the action, else the fallback, else a 500. A queued reply is used up; the others
  // serve again and again.
  Reply choose(Received received) {
    std::function<Reply(const Received&)> fn;
    // Only this thread adds records, so the one added here stays valid for
    // the function below, which runs outside the lock.
    const Received* req;
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(received));
      req = &requests.back();
      if (!queue.empty()) {
        Reply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      if (auto it = answers.find(req->action); it != answers.end()) {
        // Copied, so that replacing the map entry while the function runs does not destroy it.
        fn = it->second;
      } else if (otherwise) {
        return *otherwise;
      } else {
        return Reply::JSON(500, R"({"error":"no reply scripted"})");
      }
    }
    return fn(*req);  // outside the lock: the function may script the fake
  }

  // Loops until accepting fails. self keeps Impl alive for as long as this coroutine exists, and
  // is handed on to each connection.
  Awaitable accept(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kUse);
      if (ec) co_return;
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);  // a reply's pieces go out as written
      std::size_t number;
      {
        std::lock_guard lock(mu);
        // Connections are numbered from 1; the number ends up in each request's record.
        number = ++accepted;
        ++open;
      }
      if (tls) {
        asio::co_spawn(*io,
                       serve(self, asio::ssl::stream<tcp::socket>(std::move(sock), *tls), number),
                       asio::detached);
      } else {
        asio::co_spawn(*io, serve(self, std::move(sock), number), asio::detached);
      }
    }
  }

  // Finds the TCP socket under either kind of stream, so that closing works the same for both and
  // sends no TLS closing message.
  template <class Stream>
  static tcp::socket& lowest(Stream& s) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return s;
    } else {
      return s.next_layer();
    }
  }

  template <class Stream>
  static Awaitable serve(std::shared_ptr<Impl> self, Stream stream, std::size_t number) {
    // Undoes the count made in accept() on every way out, including when Stop() destroys a
    // coroutine that is still suspended.
    struct Closed {
      Impl* impl;
      ~Closed() {
        std::lock_guard lock(impl->mu);
        --impl->open;
      }
    } closed{self.get()};
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
      if (ec) co_return;
      // Taken after the await and released at the end of this block, so the mutex is never held
      // across a suspension.
      std::lock_guard lock(self->mu);
      ++self->handshakes;
      if (SSL_session_reused(stream.native_handle())) ++self->resumed;
    }
    // Shared by all exchanges of the connection, because one read may already take in the start of
    // the next request.
    boost::beast::flat_buffer buf;
    buf.reserve(kReadChunk);  // a read takes what its buffer has room for
    std::string scratch(kReadChunk, '\0');
    for (bool first = true; co_await exchange(*self, stream, buf, scratch, number, first);
         first = false) {
    }
    boost::system::error_code ignored;
    lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(stream).close(ignored);
  }

  // Serves one request; true when the connection stays open for another.
  template <class Stream>
  static asio::awaitable<bool> exchange(Impl& self, Stream& stream, boost::beast::flat_buffer& buf,
                                        std::string& scratch, std::size_t number, bool first) {
    http::request_parser<http::buffer_body> parser;
    // Raises the parser's default limit to 64 << 20 = 67,108,864 bytes; a longer body is a read
    // error and gets no answer.
    parser.body_limit(std::uint64_t{64} << 20);
    // A kept connection waits for its next request at most idleTimeout.
    asio::steady_timer idle(stream.get_executor());
    // Shared with the timer's handler, which may already be queued when the timer is cancelled and
    // then runs after this frame is gone. It must look at the flag before it touches stream.
    auto waiting = std::make_shared<bool>(true);  // false once the read is over
    if (!first && self.idleTimeout.count() > 0) {
      idle.expires_after(self.idleTimeout);
      idle.async_wait([&stream, waiting](boost::system::error_code ec) {
        if (ec || !*waiting) return;
        boost::system::error_code ignored;
        // Closing the socket makes the pending read fail, which ends the exchange and then the
        // connection.
        lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
        lowest(stream).close(ignored);
      });
    }
    Received req;
    boost::system::error_code rec;
    std::tie(rec, std::ignore) = co_await http::async_read_header(stream, buf, parser, kUse);
    if (!rec && parser.content_length()) {
      // Reserves no more than will be kept: with bodyKept at 1000, a declared 5,000,000 bytes
      // reserves 1000.
      req.body.reserve(std::min<std::uint64_t>(*parser.content_length(), self.bodyKept));
    }
    // The body passes through scratch; what is kept is appended to the record.
    while (!rec && !parser.is_done()) {
      auto& b = parser.get().body();
      // The parser fills this space and lowers size to the room left, so both must be set again
      // before each read.
      b.data = scratch.data();
      b.size = scratch.size();
      std::tie(rec, std::ignore) = co_await http::async_read(stream, buf, parser, kUse);
      // Only means that scratch is full while more body follows; the next turn offers the space
      // again.
      if (rec == http::error::need_buffer) rec = {};
      // With 1,536 of the 65,536 bytes left over, got is 64,000. bodySize counts all of it, while
      // body stops growing at bodyKept.
      const std::size_t got = scratch.size() - b.size;
      req.bodySize += got;
      if (req.body.size() < self.bodyKept)
        req.body.append(scratch.data(), std::min(got, self.bodyKept - req.body.size()));
    }
    *waiting = false;
    idle.cancel();
    // A peer's ordinary close and a request cut off midway both end here, before anything is
    // recorded.
    if (rec) co_return false;

    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // The version is one number, 11 for HTTP/1.1, hence the division and remainder.
    req.line = req.method + " " + req.target + " HTTP/" + std::to_string(msg.version() / 10) + "." +
               std::to_string(msg.version() % 10);
    std::string_view path = req.target;
    path = path.substr(0, path.find('?'));
    // "/a/b/device?x=1" gives "device". Without a slash, npos + 1 wraps to 0 and the whole path is
    // the action.
    req.action = std::string(path.substr(path.rfind('/') + 1));
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.connection = number;
    const bool keepAlive = msg.keep_alive();

    Reply reply = self.choose(std::move(req));
    // The request has been recorded by now; the peer sees the connection close without a byte of
    // answer.
    if (reply.noAnswer) co_return false;
    // Reuse needs the fake's option, the client's consent and a reply that ends properly. A
    // scripted "Connection: close" also rules it out, so that the header holds true.
    bool again = self.keepAlive && keepAlive && reply.then == Reply::Then::Finish;
    for (const auto& [name, value] : reply.headers)
      if (equalFold(name, "connection") && equalFold(value, "close")) again = false;

    asio::steady_timer timer(stream.get_executor());
    // Yields false only when the wait was broken off; a zero or negative time returns at once
    // without touching the timer.
    auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<bool> {
      if (d.count() <= 0) co_return true;
      timer.expires_after(d);
      auto [ec] = co_await timer.async_wait(kUse);
      co_return !ec;
    };

    if (!co_await pause(reply.delay)) co_return false;
    std::size_t total = 0;
    for (const auto& piece : reply.body) total += piece.size();
    // The temporary head lives until the whole awaited expression is done, so the buffer stays
    // valid during the write.
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head(reply, total)), kUse);
        ec)
      co_return false;
    for (const auto& piece : reply.body) {
      // The gap comes before every piece, the first included, so the head always goes out ahead of
      // it.
      if (!co_await pause(reply.gap)) co_return false;
      if (reply.chunked && piece.empty()) continue;  // an empty chunk would end the body
      // Declared outside the branch because out may point into it until the write has finished.
      std::string framed;
      std::string_view out = piece;
      if (reply.chunked) {
        framed = hex(piece.size()) + "\r\n" + piece + "\r\n";
        out = framed;
      }
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kUse); ec)
        co_return false;
    }
    switch (reply.then) {
      case Reply::Then::Finish:
        if (reply.chunked) {
          // The length 5 leaves out the literal's closing NUL, which is not part of the last
          // chunk.
          auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kUse);
          if (ec) co_return false;
        }
        // Holds a finished answer's connection open for a while, and only when it is about to be
        // closed anyway.
        if (!again) co_await pause(reply.linger);
        co_return again;
      case Reply::Then::Stall: {
        // Wait for the peer to go away; whatever it sends is ignored.
        char sink[256];
        // Left only when a read fails, as it does once the peer closes.
        for (;;) {
          auto [ec, got] = co_await stream.async_read_some(asio::buffer(sink), kUse);
          if (ec) co_return false;
        }
      }
      // No last chunk is sent and no missing bytes are made up, so the client sees a body cut
      // short.
      case Reply::Then::Close:
        co_return false;
    }
  }
};

// Everything the server thread reads without the lock is set here before that thread starts. The
// port is already listening when the constructor returns, so a client may connect at once.
FakeRegistry::FakeRegistry(const FakeOptions& options) : impl_(std::make_shared<Impl>()) {
  impl_->keepAlive = options.keepAlive;
  impl_->idleTimeout = options.idleTimeout;
  impl_->bodyKept = options.bodyKept;
  if (options.tls) {
    auto [certPEM, keyPEM] = selfSigned(options.certNames);
    impl_->certPEM = certPEM;
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certPEM));
    impl_->tls->use_private_key(asio::buffer(keyPEM), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor->open(ep.protocol());
  impl_->acceptor->bind(ep);
  impl_->acceptor->listen();
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned before the thread starts, because run() would return at once on a context without
  // work.
  asio::co_spawn(*impl_->io, impl_->accept(impl_), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

FakeRegistry::~FakeRegistry() { Stop(); }

// May be called repeatedly; only the first call acts. The join makes sure that no coroutine is
// running when the context is destroyed. It must not be called from a reply function, which runs
// on the very thread being joined. Records, counters and the port stay readable afterwards.
void FakeRegistry::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the context destroys every pending coroutine, which closes
  // its socket and releases its reference to impl_.
  impl_->acceptor.reset();
  impl_->io.reset();
}

std::string FakeRegistry::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

unsigned short FakeRegistry::Port() const { return impl_->port; }

// Empty when the fake serves plain HTTP.
std::string FakeRegistry::CertificatePEM() const { return impl_->certPEM; }

// Each queued reply serves one request, in order, ahead of any set by action.
void FakeRegistry::Enqueue(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

// Wraps the fixed reply in a function that hands out a fresh copy for each request.
void FakeRegistry::Answer(std::string action, Reply reply) {
  Answer(std::move(action), [reply = std::move(reply)](const Received&) { return reply; });
}

// Replaces an earlier answer for the action. fn runs on the server thread, so state it shares with
// the test needs its own synchronization.
void FakeRegistry::Answer(std::string action, std::function<Reply(const Received&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[std::move(action)] = std::move(fn);
}

void FakeRegistry::Otherwise(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->otherwise = std::move(reply);
}

// Returns copies, so the caller can look through them while new requests arrive.
std::vector<Received> FakeRegistry::Requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->requests.begin(), impl_->requests.end()};
}

// Includes connections whose TLS handshake failed later.
std::size_t FakeRegistry::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeRegistry::Open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

std::size_t FakeRegistry::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

// A subset of Handshakes(): those that took up an earlier TLS session.
std::size_t FakeRegistry::Resumed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumed;
}

}  // namespace qx::devices::testing
