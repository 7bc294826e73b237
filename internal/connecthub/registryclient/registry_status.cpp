/*
 * Passes calls through to an inner Registry and turns each outcome into a success or failure on a
 * shared PartStatus, with reachedRegistry as the judge. The probe discards its own result, so it
 * has an effect only through a watched registry.
 */
#include "internal/connecthub/registryclient/registry_status.h"

#include "internal/connectprotocol/protocol/codes.h"

namespace qx::devices {

namespace {

class WatchedRegistry final : public Registry {
 public:
  WatchedRegistry(std::shared_ptr<Registry> inner, std::shared_ptr<health::PartStatus> status)
      : inner_(std::move(inner)), status_(std::move(status)) {}

  boost::asio::awaitable<Error> Call(Context ctx, std::string_view action, std::string input,
                                     Sink output) override {
    // Kept because ctx is moved into the inner call, and cancellation can only be judged once that
    // call has ended.
    const Context own = ctx;
    Error err = co_await inner_->Call(std::move(ctx), action, std::move(input), std::move(output));
    // Tested before cancellation, so an answer that did arrive counts even if the request was
    // cancelled meanwhile.
    if (reachedRegistry(err)) {
      status_->succeeded();
    } else if (!own.cancelled()) {
      status_->failed();
    }
    co_return err;
  }

 private:
  std::shared_ptr<Registry> inner_;
  std::shared_ptr<health::PartStatus> status_;
};

}  // namespace

bool reachedRegistry(const Error& err) {
  if (!err) return true;
  const std::string_view code = err.text();
  // The word matches anywhere in the text, so CONNECT_X_UNAVAILABLE counts as not reached.
  return code != codes::kRegistryResponseInvalid &&
         code.find("UNAVAILABLE") == std::string_view::npos;
}

std::shared_ptr<Registry> NewWatchedRegistry(std::shared_ptr<Registry> inner,
                                             std::shared_ptr<health::PartStatus> status) {
  return std::make_shared<WatchedRegistry>(std::move(inner), std::move(status));
}

boost::asio::awaitable<void> probeRegistry(Registry& registry, Context ctx) {
  protocol::Device out;
  const Error ignored = co_await device(registry, std::move(ctx), std::string(kProbeDeviceID), out);
  (void)ignored;  // the watched registry has taken in the outcome
}

}  // namespace qx::devices
