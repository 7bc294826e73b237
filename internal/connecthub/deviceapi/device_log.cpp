/*
 * Turns device API events into structured log lines, one per event except for capacity refusals.
 * Request lines go out at debug level and wantsRequests follows that level, so the caller can skip
 * them. Refusals are throttled per window under a mutex, and those left out are added to the count
 * of a later line.
 */
#include "internal/connecthub/deviceapi/device_log.h"

#include <mutex>

namespace qx::devices {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

class loggedEvents final : public DeviceEvents {
 public:
  loggedEvents(std::shared_ptr<log::Logger> logger, std::function<steady::time_point()> now)
      : logger_(std::move(logger)), now_(std::move(now)) {}

  bool wantsRequests() const override { return logger_->enabled(log::Level::Debug); }

  void served(const servedRequest& q) override {
    // Despite its name, ms holds microseconds: 12045 becomes "12.045", and the padding keeps 12005
    // from reading as "12.5".
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(q.duration).count();
    const std::string duration = std::to_string(ms / 1000) + "." + pad3(ms % 1000);
    logger_->log(log::Level::Debug, "device_request",
                 {{"route", q.route},
                  {"status", q.status},
                  log::OmitEmpty("code", q.code),
                  {"duration_ms", duration},
                  log::OmitEmpty("device", q.device)});
  }

  void enrolled(std::string_view deviceID, std::string_view address) override {
    logger_->log(log::Level::Info, "device_enrolled", {{"device", deviceID}, {"address", address}});
  }

  void purged(std::string_view deviceID, bool revoked) override {
    logger_->log(log::Level::Info, "sessions_purged",
                 {{"device", deviceID}, {"reason", revoked ? "revoked" : "moved"}});
  }

  void capacityRefused(std::string_view code) override {
    std::uint64_t count = 0;
    {
      std::lock_guard lock(mu_);
      const steady::time_point t = now_ ? now_() : steady::now();
      // A window starts with the first refusal at least a minute after the last start. Only lines_
      // is reset: if 5 refusals were held back, the next line reports 6, under its own code alone.
      if (t - windowStart_ >= 1min) {
        windowStart_ = t;
        lines_ = 0;
      }
      ++unreported_;
      if (lines_ >= kRefusalLines) return;
      ++lines_;
      count = unreported_;
      unreported_ = 0;
    }
    // Written after the lock is released, so a slow log write does not hold up other refusing
    // threads.
    logger_->log(log::Level::Warn, "capacity_refused", {{"code", code}, {"count", count}});
  }

 private:
  // v must be 0 to 999; a fourth character would wrap the unsigned subtraction.
  static std::string pad3(long long v) {
    std::string s = std::to_string(v);
    return std::string(3 - s.size(), '0') + s;
  }

  const std::shared_ptr<log::Logger> logger_;
  const std::function<steady::time_point()> now_;
  std::mutex mu_;
  steady::time_point windowStart_{};
  int lines_ = 0;
  std::uint64_t unreported_ = 0;
};

}  // namespace

std::shared_ptr<DeviceEvents> NewLoggedDeviceEvents(std::shared_ptr<log::Logger> logger,
                                                    std::function<steady::time_point()> now) {
  return std::make_shared<loggedEvents>(std::move(logger), std::move(now));
}

}  // namespace qx::devices
