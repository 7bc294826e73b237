// The device request from admission (admission.h) through the branch that
// its route names to the answer, and the per-request operations shared by the
// branches.
#include "internal/connecthub/deviceapi/admission.h"
#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

namespace qx::devices {

namespace {

using boost::asio::awaitable;

// Has the signature of a branch, so serveAdmitted can call it in place of one, both for a path
// without a route and for a Branch value the switch in branchOf doesn't name.
awaitable<void> notFound(deviceRequest& q) { co_await q.fail(Code::NotFound); }

// The function that answers each branch of the route table.
using branchFn = awaitable<void> (*)(deviceRequest&);
// The switch has no default, so a compiler that checks enum switches can point out a Branch left
// without a function. At run time such a value ends in notFound, not in a null pointer.
constexpr branchFn branchOf(Branch b) {
  switch (b) {
    case Branch::Challenge:
      return challenge;
    case Branch::Enroll:
      return enroll;
    case Branch::Proof:
      return proof;
    case Branch::Sample:
      return sample;
    case Branch::Peers:
      return peers;
  }
  return notFound;
}

// The answer's status and error code, taken as the answer goes out, for the
// access log.
class answerRecord final : public http::Response {
 public:
  explicit answerRecord(http::Response& w) : w_(w) {}
  void setHeader(std::string_view name, std::string_view value) override {
    w_.setHeader(name, value);
  }
  std::string_view header(std::string_view name) const override { return w_.header(name); }
  // Reads the error code out of the body before the body is moved on to the wrapped response. A
  // 200 isn't parsed, and a body that doesn't decode as an error envelope leaves code_ as it was.
  awaitable<void> send(int status, std::string body) override {
    status_ = status;
    errorEnvelope e;
    if (status != 200 && !json::decode(body, e, json::Mode::Lenient)) code_ = e.error.code;
    co_await w_.send(status, std::move(body));
  }
  bool sent() const override { return w_.sent(); }

  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  http::Response& w_;
  int status_ = 0;
  std::string code_;
};

// The refusals that tell of load and not of a fault in the request. serveAdmitted reports them to
// the events as well as answering them.
bool forCapacity(Code code) { return code == Code::RateLimited || code == Code::APICapacity; }

}  // namespace

// The common end of the refusals here: fail reaches it from a branch, while serveAdmitted calls it
// directly for requests that admission turned away, before a deviceRequest exists. m may be null,
// and then nothing is counted.
awaitable<void> refuse(const DeviceMetrics* m, http::Response& w, int status,
                       std::string_view code) {
  if (m) m->refused(code);
  // Named, not a temporary inside the co_await: g++ 12 destroys braced
  // temporaries of a co_await expression twice.
  const errorEnvelope body{errorCode{std::string(code)}};
  co_await web::writeJSON(w, status, body);
}

awaitable<void> deviceRequest::fail(Code code) {
  co_await refuse(metrics, w, Status(code), Text(code));
}

// For a status that the Code table doesn't supply. code is a view, so its text must stay alive
// until the await is over.
awaitable<void> deviceRequest::fail(int status, std::string_view code) {
  co_await refuse(metrics, w, status, code);
}

// Turns a registry error into an answer. CONNECT_CODE_USED is passed on with 400, and
// CONNECT_GATEWAY_NOT_READY with 503 because it contains NOT_READY. The returned view can point
// into err, so err must outlive it.
std::pair<int, std::string_view> registryStatus(const Error& err) {
  std::string_view code = err.text();
  // The replacement comes before the search below, so that a foreign error text gets the 503 of
  // the code that takes its place and its own wording isn't sent to the device.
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

// Runs the rate check and the session lookup side by side and returns both results. The lookup is
// made even when the check says no, so the caller has to look at the first member before it uses
// the second.
awaitable<std::pair<bool, sessionLookup>> DeviceAPI::allowAndLookUp(const http::Request& r) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  // The result holds the completion order, then an exception and a value for each operation in the
  // order they were passed. Waiting for both matters because both work on r: neither may still be
  // running when this frame returns or throws.
  auto [order, admitError, admitted, lookupError, found] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, allow(r), asio::deferred),
          asio::co_spawn(ex, sessions_.session(r), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (admitError) std::rethrow_exception(admitError);
  if (lookupError) std::rethrow_exception(lookupError);
  co_return std::pair<bool, sessionLookup>(admitted, std::move(found));
}

// Measures and records the request only if the events ask for it; otherwise the response is passed
// on without the recording wrapper.
awaitable<void> DeviceAPI::serve(http::Request& r, http::Response& w) {
  DeviceEvents* events = this->events();
  if (events && events->wantsRequests()) {
    const auto start = std::chrono::steady_clock::now();
    answerRecord record(w);
    std::string device;
    co_await serveAdmitted(r, record, &device);
    const RouteInfo* route = FindRoute(r.path());
    // Paths without a route share the label "other", so text chosen by a client doesn't become a
    // label.
    events->served({route ? route->label : std::string_view("other"), record.status(),
                    record.code(), std::chrono::steady_clock::now() - start, device});
    co_return;
  }
  co_await serveAdmitted(r, w, nullptr);
}

awaitable<void> DeviceAPI::serveAdmitted(http::Request& r, http::Response& w, std::string* device) {
  const DeviceMetrics* m = metrics();
  const RouteInfo* route = FindRoute(r.path());
  const requestTimer timed(m, route);
  admission a = co_await admit(*this, r, route);
  // Taken now because the body is moved or swapped away below, after which its size no longer
  // tells how much was read.
  const std::size_t size = a.body.size();
  // Copied before a.session is moved into the request. It is also set for a refused request whose
  // session had been found.
  if (device && a.session) *device = a.session->Device;
  if (a.refused) {
    const refusal& no = *a.refused;
    // An error from the store goes first: it is answered with its own text and 503, and no.code
    // isn't looked at.
    if (no.store) {
      co_await refuse(m, w, 503, no.store.text());
    } else {
      if (forCapacity(no.code) && events()) events()->capacityRefused(Text(no.code));
      co_await refuse(m, w, no.code);
    }
    // Swapping with an empty string gives the buffer back, where clear() could keep its capacity.
    // It has to happen before the settling is posted below.
    std::string().swap(a.body);
  } else {
    // q takes over the body and lives only in this block, so both are gone before the settling is
    // posted.
    deviceRequest q{*options_.Registry, sessions_,   leases_, options_.Now,         workers_, r, w,
                    std::move(a.body),  a.bootstrap, m,       std::move(a.session), events()};
    // A missing route is answered here, after admission, so an unknown path has passed the same
    // slot and body steps as a known one.
    co_await (route ? branchOf(route->branch) : notFound)(q);
  }
  // The body and everything made from it are freed by now; what the heap
  // keeps of them is settled off the I/O threads.
  if (size > kInlineBody) workers_.post([this] { idle_.settle(); });
}

}  // namespace qx::devices
