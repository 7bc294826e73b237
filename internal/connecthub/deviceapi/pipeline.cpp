// The admission pipeline of every device request and the per-request
// operations shared by the branches. The cheap refusals come first: the
// bare-POST rule costs no lock, the rate window one map probe, the slot one
// atomic operation; the body is read only once every header-based check has
// passed.
#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/routes.h"
#include "internal/connecthub/deviceapi/device_api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace qx::devices {

namespace {

using boost::asio::awaitable;

// Bytes that stand for themselves in a canonically escaped path.
bool plainPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '-': case '.': case '/':
    case ':': case ';': case '=': case '@': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// True when raw is exactly the canonical escaping of decoded: plain bytes as
// they are, every other byte as "%" and two upper-case hexadecimal digits.
bool canonicalPath(std::string_view raw, std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (plainPathByte(c)) {
      if (i >= raw.size() || raw[i] != ch) return false;
      ++i;
    } else {
      if (raw.size() - i < 3 || raw[i] != '%' || raw[i + 1] != kHex[c >> 4] ||
          raw[i + 2] != kHex[c & 15]) {
        return false;
      }
      i += 3;
    }
  }
  return i == raw.size();
}

// Device requests are plain POSTs to a canonically written path without a
// query: anything else is refused before it costs a count or a slot.
bool barePost(const http::Request& r) {
  return r.method() == "POST" && !r.hasQuery() && canonicalPath(r.rawPath(), r.path());
}

// Holds one request slot until the answer has been written, on every way out.
class slotHold {
 public:
  explicit slotHold(DeviceAPI& api) : api_(api), held_(api.acquireSlot()) {}
  ~slotHold() {
    if (held_) api_.releaseSlot();
  }
  slotHold(const slotHold&) = delete;
  slotHold& operator=(const slotHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  DeviceAPI& api_;
  bool held_;
};

awaitable<void> notFound(deviceRequest& q) { co_await q.fail(Code::NotFound); }

// The function that answers each branch of the route table.
using branchFn = awaitable<void> (*)(deviceRequest&);
constexpr branchFn branchOf(Branch b) {
  switch (b) {
    case Branch::Challenge: return challenge;
    case Branch::Enroll: return enroll;
    case Branch::Proof: return proof;
    case Branch::Sample: return sample;
    case Branch::Peers: return peers;
  }
  return notFound;
}

}  // namespace

awaitable<void> refuse(const DeviceMetrics* m, http::Response& w, int status, std::string_view code) {
  if (m) m->refused(code);
  // Named, not a temporary inside the co_await: g++ 12 destroys braced
  // temporaries of a co_await expression twice.
  const errorEnvelope body{errorCode{std::string(code)}};
  co_await server::writeJSON(w, status, body);
}

awaitable<void> deviceRequest::fail(Code code) {
  co_await refuse(metrics, w, Status(code), Text(code));
}

awaitable<void> deviceRequest::fail(int status, std::string_view code) {
  co_await refuse(metrics, w, status, code);
}

std::pair<int, std::string_view> registryStatus(const Error& err) {
  std::string_view code = err.text();
  if (code.size() < 8 || !code.starts_with("CONNECT_")) code = codes::kRegistryUnavailable;
  const bool unavailable = code.find("UNAVAILABLE") != std::string_view::npos ||
                           code.find("NOT_READY") != std::string_view::npos ||
                           code.find("RESPONSE_INVALID") != std::string_view::npos;
  return {unavailable ? 503 : 400, code};
}

awaitable<void> deviceRequest::registryFailure(const Error& err) {
  const auto [status, code] = registryStatus(err);
  co_await fail(status, code);
}

awaitable<std::pair<bool, sessionLookup>> DeviceAPI::allowAndLookUp(const http::Request& r) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  auto [order, admitError, admitted, lookupError, found] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, allow(r), asio::deferred),
          asio::co_spawn(ex, sessions_.session(r), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (admitError) std::rethrow_exception(admitError);
  if (lookupError) std::rethrow_exception(lookupError);
  co_return std::pair<bool, sessionLookup>(admitted, std::move(found));
}

awaitable<void> DeviceAPI::serve(http::Request& r, http::Response& w) {
  const DeviceMetrics* m = metrics();
  const std::string_view path = r.path();
  // Null for a path under a device prefix that names no route: admitted like
  // any other, then answered NOT_FOUND.
  const RouteInfo* route = FindRoute(path);
  const requestTimer timed(m, route);
  if (!barePost(r)) co_return co_await refuse(m, w, Code::BadRequest);
  const bool bootstrap = !(route ? route->gateway : GatewayRequired(path));
  // Decided now, refused in its turn below; it reads headers only.
  const bool trusted = bootstrap || gateway(r);
  const bool isSample = route && route->session;
  // A sample from the gateway, with its session in a store elsewhere, has
  // its session looked up together with its admission.
  bool admitted = false;
  std::optional<sessionLookup> early;
  // Asked once the whole body is here, the lookup also serves the branch:
  // nothing of the request is still to come between the two.
  bool earlyAfterBody = false;
  if (isSample && trusted && sessions_.store().remote()) {
    earlyAfterBody = r.bodyArrived();
    auto [a, s] = co_await allowAndLookUp(r);
    admitted = a;
    early = std::move(s);
  } else {
    admitted = co_await allow(r);
  }
  if (!admitted) co_return co_await refuse(m, w, Code::RateLimited);
  const slotHold slot(*this);
  if (!slot) co_return co_await refuse(m, w, Code::APICapacity);

  if (!trusted) co_return co_await refuse(m, w, Code::Forbidden);
  // A sample without a session is refused before its body is read, so an
  // unauthenticated client cannot make the hub hold 32 MiB.
  if (isSample) {
    if (!early) early = co_await sessions_.session(r);
    if (early->err) co_return co_await refuse(m, w, 503, early->err.text());
    if (!early->valid) co_return co_await refuse(m, w, Code::SessionRequired);
  }
  http::Body body = co_await r.readBody(kMaxBody);
  if (body.status != http::BodyStatus::Ok) {
    co_return co_await refuse(m, w, Code::PayloadTooLarge);
  }

  const std::size_t size = body.data.size();
  {
    deviceRequest q{registry_, sessions_, leases_, options.Now, workers_, r, w, std::move(body.data), bootstrap, m};
    if (earlyAfterBody) q.sessionAfterBody = std::move(early);
    co_await (route ? branchOf(route->branch) : notFound)(q);
  }
  // The body and everything made from it are freed by now; what the heap
  // keeps of them is settled off the I/O threads.
  if (size > kInlineBody) workers_.post([this] { idle_.settle(); });
}

}  // namespace qx::devices
