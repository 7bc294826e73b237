/*
 * Answers a registry request by turning it into at most one store call and one JSON reply. serve
 * checks the key, the path and the method in that order and reads the body only when all three
 * pass. run then decodes the input for the action, passes the store call to offload and encodes
 * the result. A failure travels back as a code string, and an empty code means success. Metrics
 * and the access log are fed from that code before the reply is sent.
 */
#include "internal/registry/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "internal/platform/core/ascii.h"
#include "internal/platform/crypto/compare.h"
#include "internal/platform/json/json.h"
#include "internal/registry/codes.h"
#include "internal/registry/inputs.h"

namespace qx::registry {
namespace {

namespace asio = boost::asio;

// These names must match the branches in run: serve refuses any other name before run is called,
// so a branch added there alone cannot be reached over HTTP. A name added here alone ends in run's
// final kUnknownAction.
bool knownAction(std::string_view a) {
  for (std::string_view k : {"device", "enroll", "challenge", "consume", "sample", "peers"}) {
    if (a == k) return true;
  }
  return false;
}

// Error converts to true when it holds a failure. Whatever the decoder objects to, the client sees
// only kBadRequest.
template <class T>
Error decodeInput(std::string_view body, T& out) {
  if (json::decode(body, out, json::Mode::Exact)) return Error(codes::kBadRequest);
  return Error();
}

template <class T>
Error encodeData(const T& v, std::string& data) {
  // Our own records always encode; a failure here is a bug, reported as such.
  if (json::encode(v, data)) return Error(codes::kUnavailable);
  return Error();
}

}  // namespace

// data must already be encoded JSON, since it goes in unescaped: null gives {"data":null} and a
// line feed. errorBody takes plain text instead and lets the JSON writer quote it.
std::string dataBody(std::string_view data) {
  std::string out;
  // The wrapper adds 10 bytes: 8 for the opening {"data": and 2 for the brace and line feed.
  out.reserve(data.size() + 10);
  out += "{\"data\":";
  out += data;
  out += "}\n";
  return out;
}

std::string errorBody(std::string_view code) {
  std::string out = "{\"error\":";
  json::appendString(out, code);
  out += "}\n";
  return out;
}

Service::Service(Store& store, std::string_view key, std::optional<asio::any_io_executor> blocking)
    : Service(store, std::vector<std::string>{std::string(key)}, std::move(blocking)) {}

Service::Service(Store& store, const std::vector<std::string>& keys,
                 std::optional<asio::any_io_executor> blocking)
    : store_(store), blocking_(std::move(blocking)) {
  // Hashing once here leaves authorized only the presented key to hash. With an empty list no
  // digest exists to match, so every request is refused.
  for (const std::string& k : keys) keyDigests_.push_back(crypto::sha256(k));
}

http::Handler Service::handler() {
  // The handler holds a bare this, so the service must stay at its address for as long as the
  // handler can be called.
  return [this](http::Request& req, http::Response& res) { return serve(req, res); };
}

// The scheme is case-insensitive (RFC 9110); the key is compared as digests,
// so the comparison takes the same time whatever the presented key's length,
// and with every key, so it also takes the same time whichever one matches.
bool Service::authorized(std::string_view header) const {
  constexpr std::string_view kScheme = "Bearer ";
  // The length test also guards the substr(7) below, which would throw on a shorter header.
  if (header.size() < kScheme.size() || !equalFold(header.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const crypto::Sha256Digest got = crypto::sha256(header.substr(kScheme.size()));
  const std::string_view gotText(reinterpret_cast<const char*>(got.data()), got.size());
  bool match = false;
  for (const crypto::Sha256Digest& d : keyDigests_) {
    // |= evaluates the comparison even once match is true, where || would skip the remaining keys.
    match |= crypto::constantTimeEqual(
        gotText, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  return match;
}

// f and timed are held by reference across the suspension. That works because the caller awaits
// offload in the same full expression that creates f, and this frame lives until the spawned
// coroutine has finished. Storing the awaitable and awaiting it later would leave f dangling.
template <class F>
asio::awaitable<Error> Service::offload(F&& f) {
  // The clock starts inside the lambda, so time spent queued for the blocking executor is not
  // counted as store time.
  auto timed = [&f, m = metrics_.get()] {
    if (!m) return f();
    const auto start = std::chrono::steady_clock::now();
    Error err = f();
    m->database(std::chrono::steady_clock::now() - start);
    return err;
  };
  if (!blocking_) co_return timed();
  // use_awaitable resumes the caller on its own executor, so only f runs on the blocking one.
  co_return co_await asio::co_spawn(
      *blocking_, [&timed]() -> asio::awaitable<Error> { co_return timed(); }, asio::use_awaitable);
}

// On success data holds the encoded answer, ready for dataBody. On failure the returned Error
// counts and serve replaces data with its text.
asio::awaitable<Error> Service::run(std::string_view action, std::string_view body,
                                    std::string& data) {
  if (action == "device") {
    DeviceInput in;
    if (Error err = decodeInput(body, in)) co_return err;
    protocol::Device out;
    if (Error err = co_await offload([&] { return store_.device(in.DeviceID, out); }))
      co_return err;
    co_return encodeData(out, data);
  }
  if (action == "enroll") {
    EnrollInput in;
    if (Error err = decodeInput(body, in)) co_return err;
    protocol::Device out;
    if (Error err = co_await offload([&] { return store_.enroll(in, out); })) co_return err;
    co_return encodeData(out, data);
  }
  // Both actions take the same input and return no value, so one branch serves them and the answer
  // is the JSON literal null.
  if (action == "challenge" || action == "consume") {
    protocol::Challenge in;
    if (Error err = decodeInput(body, in)) co_return err;
    const bool issue = action == "challenge";
    if (Error err =
            co_await offload([&] { return issue ? store_.challenge(in) : store_.consume(in); })) {
      co_return err;
    }
    data = "null";
    co_return Error();
  }
  if (action == "sample") {
    SampleInput in;
    if (Error err = decodeInput(body, in)) co_return err;
    // Input without a sample member still decodes, so this check must come before *in.Sample is
    // dereferenced. The client gets kSampleInvalid here, not kBadRequest.
    if (!in.Sample) co_return Error(codes::kSampleInvalid);
    protocol::Acknowledgement out;
    if (Error err = co_await offload([&] { return store_.sample(in.DeviceID, *in.Sample, out); })) {
      co_return err;
    }
    co_return encodeData(out, data);
  }
  if (action == "peers") {
    // Nothing in the input is used, but it is still decoded so that malformed JSON or an
    // unexpected member is refused as for the other actions.
    PeersInput in;
    if (Error err = decodeInput(body, in)) co_return err;
    std::vector<protocol::Device> out;
    if (Error err = co_await offload([&] { return store_.peers(out); })) co_return err;
    co_return encodeData(out, data);
  }
  co_return Error(codes::kUnknownAction);
}

asio::awaitable<void> Service::serve(http::Request& req, http::Response& res) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");

  // The clock is read only if someone will use it. The zero value is harmless because both uses of
  // start sit behind the same two conditions.
  const auto start =
      metrics_ || log_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  std::string_view code;
  std::string data;
  // The key comes first, so a caller without one gets the same 401 for every path and method.
  if (!authorized(req.header("Authorization"))) {
    res.setHeader("WWW-Authenticate", "Bearer");
    code = codes::kUnauthorized;
  } else if (!req.path().starts_with(kActionPrefix) ||
             !knownAction(req.path().substr(kActionPrefix.size()))) {
    code = codes::kUnknownAction;
  } else if (req.method() != "POST") {
    res.setHeader("Allow", "POST");
    code = codes::kMethod;
  } else {
    // run receives only a view of the action, so the string has to live in this frame while run is
    // suspended.
    const std::string action(req.path().substr(kActionPrefix.size()));
    http::Body body = co_await req.readBody(kMaxBody);
    if (body.status == http::BodyStatus::TooLarge) {
      code = codes::kTooLarge;
    } else if (body.status != http::BodyStatus::Ok) {
      code = codes::kBadRequest;
    } else {
      Error err = co_await run(action, body.data, data);
      if (err) {
        // Keep the code's storage: err dies at the end of this block.
        data = err.text();
        // code now views data, so data must stay unchanged until the reply has been built.
        code = data;
      }
    }
  }
  // Measured before the reply is sent, so a slow client does not lengthen the recorded time.
  if (metrics_) {
    const std::string_view path = req.path();
    metrics_->answered(path.starts_with(kActionPrefix) ? path.substr(kActionPrefix.size()) : path,
                       code, std::chrono::steady_clock::now() - start);
  }
  const int status = code.empty() ? 200 : codes::status(code);
  if (log_) {
    const std::string_view path = req.path();
    // Metrics get the rest of the path as it came, while the log gets a checked name: for
    // /quorix/internal/bpi/delete that is "delete" above and "other" here.
    const std::string_view action =
        path.starts_with(kActionPrefix) && knownAction(path.substr(kActionPrefix.size()))
            ? path.substr(kActionPrefix.size())
            : std::string_view("other");
    // The views point into the request, this frame or constants, so the log function must copy
    // whatever it keeps after returning.
    log_({action, code.empty() ? std::string_view("ok") : code, status, req.remoteAddr(),
          std::chrono::steady_clock::now() - start});
  }
  if (code.empty()) {
    co_await res.send(200, dataBody(data));
  } else {
    co_await res.send(status, errorBody(code));
  }
}

}  // namespace qx::registry
