// The registry's HTTP face: POST /quorix/internal/bpi/<action> for the six
// actions "device", "enroll", "challenge", "consume", "sample" and "peers".
//
// Every request must carry "Authorization: Bearer <key>" with one of the
// service's keys (one, or two while hubs move from an old key to a new one);
// the key is compared with each through SHA-256 digests in constant time, so
// neither its bytes, its length nor which key matched leak through timing. Bodies over 32 MiB are
// refused unread. Inputs are decoded strictly (a member the action does not know is refused), the
// store applies its rules, and the answer is {"data":...} with 200, or
// {"error":"CONNECT_..."} with the code's status (codes.h). Both end in a line
// feed and are written with the project's JSON writer.
//
// The store blocks (disk writes are synced), so its calls run on a separate
// executor when one is given and never stall the network thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/crypto/sha256.h"
#include "internal/platform/http/handler.h"
#include "internal/registry/service_metrics.h"
#include "internal/registry/store.h"

namespace qx::registry {

inline constexpr std::string_view kActionPrefix = "/quorix/internal/bpi/";
inline constexpr std::size_t kMaxBody = 33554432;

class Service {
 public:
  // store must outlive the service. blocking, when set, runs the store's
  // calls; without it they run on the calling coroutine's thread.
  Service(Store& store, std::string_view key,
          std::optional<boost::asio::any_io_executor> blocking = std::nullopt);
  // The same with one or two keys, each accepted.
  Service(Store& store, const std::vector<std::string>& keys,
          std::optional<boost::asio::any_io_executor> blocking = std::nullopt);

  boost::asio::awaitable<void> serve(http::Request& req, http::Response& res);
  // A handler that calls serve on this service.
  http::Handler handler();
  // Counts every answer and store call from now on; call before serving.
  void countInto(std::shared_ptr<const ServiceMetrics> metrics) { metrics_ = std::move(metrics); }

  // One answer as the access log sees it: the action ("other" for a path
  // that names none), the result ("ok" or the code), the HTTP status, the
  // client's address and how long the answer took. Never the key or a body.
  struct Answer {
    std::string_view action, result;
    int status = 0;
    std::string_view remote;
    std::chrono::nanoseconds took{0};
  };
  // Calls log once per answer from now on, on the serving threads; call
  // before serving.
  void logAnswersTo(std::function<void(const Answer&)> log) { log_ = std::move(log); }

 private:
  bool authorized(std::string_view header) const;
  boost::asio::awaitable<Error> run(std::string_view action, std::string_view body,
                                    std::string& data);
  template <class F>
  boost::asio::awaitable<Error> offload(F&& f);

  Store& store_;
  std::vector<crypto::Sha256Digest> keyDigests_;
  std::optional<boost::asio::any_io_executor> blocking_;
  std::shared_ptr<const ServiceMetrics> metrics_;  // null: nothing is counted
  std::function<void(const Answer&)> log_;         // empty: nothing is logged
};

// The answer bodies: {"data":<data>}\n and {"error":"<code>"}\n.
std::string dataBody(std::string_view data);
std::string errorBody(std::string_view code);

}  // namespace qx::registry
