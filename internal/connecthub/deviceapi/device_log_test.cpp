/*
 * Checks the text of the log lines written for device events, and how capacity refusals are paced.
 * Events pass through the DeviceEvents under test into a real Logger that writes to a pipe, and
 * lines() flushes the logger before it reads the pipe back. The pacing clock moves only when a
 * test advances at, so both sides of the minute can be tested exactly.
 */
#include "internal/connecthub/deviceapi/device_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qx::devices {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Device events logged in text to a pipe, at a time and a pace the test
// sets; lines() gives what was written so far, each without its time.
struct Fixture {
  Fixture() {
    // Non-blocking, so the read loop in lines() ends with -1 once the pipe is drained; the write
    // end is still open then, and a blocking read would wait forever.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    logger = std::make_shared<log::Logger>(log::Options{
        .format = log::Format::Text, .level = log::Level::Debug, .fd = fds[1], .now = [] {
          return Time();
        }});
    // Captures this and reads at on each call, so a later change to at moves the pacing clock.
    events = NewLoggedDeviceEvents(logger, [this] { return at; });
  }
  ~Fixture() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::vector<std::string> lines() {
    EXPECT_TRUE(logger->flush(10s));
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      // Cuts the leading time field, up to the first space. A line without a space stays whole, as
      // npos + 1 is 0.
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }

  int fds[2];
  steady::time_point at{1000h};
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<DeviceEvents> events;
};

TEST(DeviceLog, CapacityRefusalsArePacedAndCounted) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.events->capacityRefused("CONNECT_RATE_LIMITED");
  f.at += 59s;
  f.events->capacityRefused("CONNECT_API_CAPACITY");
  // A new minute: the next line carries every refusal held back meanwhile.
  f.at += 1s;
  // Four of the ten refusals were written and six held back; the one at 59 s makes seven, and this
  // one makes the count 8. The line carries the code of the refusal that wrote it, though six of
  // those counted had another.
  f.events->capacityRefused("CONNECT_API_CAPACITY");
  const std::string limited = "level=warn event=capacity_refused code=CONNECT_RATE_LIMITED count=";
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           limited + "1", limited + "1", limited + "1", limited + "1",
                           "level=warn event=capacity_refused code=CONNECT_API_CAPACITY count=8"}));
}

TEST(DeviceLog, AccessLineAndTheOtherEvents) {
  Fixture f;
  EXPECT_TRUE(f.events->wantsRequests());
  // Durations are cut, not rounded: 1234567 ns gives 1.234 and 999 ns gives 0.000. An empty code
  // or device leaves its field out of the line.
  f.events->served({"/exchange/sample", 200, "", 1234567ns, "dev-1"});
  f.events->served({"other", 404, "NOT_FOUND", 999ns, ""});
  f.events->enrolled("dev-2", "10.240.0.7");
  f.events->purged("dev-1", true);
  f.events->purged("dev-3", false);
  // Two of the lines are too long for one literal.
  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "level=debug event=device_request route=/exchange/sample status=200 "
                           "duration_ms=1.234 device=dev-1",
                           "level=debug event=device_request route=other status=404 code=NOT_FOUND "
                           "duration_ms=0.000",
                           "level=info event=device_enrolled device=dev-2 address=10.240.0.7",
                           "level=info event=sessions_purged device=dev-1 reason=revoked",
                           "level=info event=sessions_purged device=dev-3 reason=moved"}));
}

}  // namespace
}  // namespace qx::devices
