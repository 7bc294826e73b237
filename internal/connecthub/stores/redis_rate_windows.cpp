/*
 * Counts a request in Redis with a single script and compares the resulting count with the limit.
 * The script keeps a counter per client key and an index of window starts. An error or a reply
 * that is no integer sends the decision to the in-memory windows instead.
 */
#include "internal/connecthub/stores/redis_rate_windows.h"

namespace qx::devices {

namespace {

constexpr std::string_view kWindowPrefix = "qx:window:";
constexpr std::string_view kIndex = "qx:windows";

// Returns the window's count after this request, or -1 when the bound on
// windows refuses it.
const redis::Script& admitScript() {
  // INCR on a missing key gives 1, which marks a new window; setting the expiry only then keeps
  // later requests from extending it. Times are milliseconds: with now 100000 and a window of
  // 60000, index entries scored up to 40000 are dropped.
  static const redis::Script kScript(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local window = tonumber(ARGV[1])
if redis.call('ZCARD', KEYS[2]) > tonumber(ARGV[2]) then
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', string.format('%d', now - window))
  if redis.call('ZCARD', KEYS[2]) > tonumber(ARGV[2]) then return -1 end
end
local count = redis.call('INCR', KEYS[1])
if count == 1 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
  redis.call('ZADD', KEYS[2], string.format('%d', now), ARGV[3])
end
return count
)lua");
  return kScript;
}

}  // namespace

boost::asio::awaitable<bool> RedisRateWindows::admit(std::string key) {
  std::vector<std::string> keys{std::string(kWindowPrefix) + key, std::string(kIndex)};
  std::vector<std::string> args{std::to_string(window_.count()), std::to_string(maxWindows_), key};
  redis::Reply reply;
  if (Error err = co_await client_->eval(admitScript(), std::move(keys), std::move(args), reply);
      err || reply.type != redis::Reply::Type::Integer) {
    co_return fallback_.admitNow(key);
  }
  // The lower bound turns the script's -1 into a refusal; count 120 passes, 121 does not.
  co_return reply.integer >= 1 && reply.integer <= kRequests;
}

boost::asio::awaitable<std::size_t> RedisRateWindows::count() {
  std::vector<std::string> command{"ZCARD", std::string(kIndex)};
  redis::Reply reply;
  if (Error err = co_await client_->command(std::move(command), reply);
      err || reply.type != redis::Reply::Type::Integer) {
    co_return 0;
  }
  co_return static_cast<std::size_t>(reply.integer);
}

}  // namespace qx::devices
