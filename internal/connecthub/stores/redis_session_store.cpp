/*
 * Keeps sessions in Redis as one hash per digest, an index by expiry and a set per device. Issue
 * and purge change these together through scripts, while lookup and count each send one plain read
 * command. Digests become hex text before they enter a key name, and times travel as decimal text.
 * A client error or a reply of an unexpected shape becomes the unavailable error; an absent
 * session is no error and leaves the caller's out untouched.
 */
#include "internal/connecthub/stores/redis_session_store.h"

#include <charconv>

namespace qx::devices {

namespace {

constexpr std::string_view kSessionPrefix = "qx:session:";
constexpr std::string_view kDevicePrefix = "qx:device:";
constexpr std::string_view kIndex = "qx:sessions";

// Scores are whole microseconds (exact in a double until the year 2255), and
// are handed to the script as text: Lua would write a number this large with
// only 14 digits. Within one microsecond the exact instant decides.
const redis::Script& issueScript() {
  // The scan includes the current microsecond. A lower score is expired outright; an equal one is
  // settled by the hash: expiry 5 s 1700 ns and now 5 s 1200 ns both score 5000001, yet the
  // session stays. The device is read before DEL removes the hash that names it. Capacity is
  // tested after the scan, so expired sessions take no room; 0 means full. A digest already stored
  // returns 1 and keeps the first session. The device set's expiry is only ever raised, so a short
  // session cannot cut off a longer one.
  static const redis::Script kScript(R"lua(
local nowS, nowN = tonumber(ARGV[1]), tonumber(ARGV[2])
local nowUs = tonumber(ARGV[3])
local expired = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[3], 'WITHSCORES')
for i = 1, #expired, 2 do
  local member = expired[i]
  local key = ARGV[11] .. member
  local gone = tonumber(expired[i + 1]) < nowUs
  if not gone then
    local e = redis.call('HMGET', key, 's', 'n')
    local es, en = tonumber(e[1]), tonumber(e[2])
    gone = es == nil or es < nowS or (es == nowS and en <= nowN)
  end
  if gone then
    local device = redis.call('HGET', key, 'd')
    if device then redis.call('SREM', ARGV[12] .. device, member) end
    redis.call('DEL', key)
    redis.call('ZREM', KEYS[1], member)
  end
end
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[9]) then return 0 end
if redis.call('EXISTS', KEYS[2]) == 1 then return 1 end
redis.call('HSET', KEYS[2], 'd', ARGV[4], 'a', ARGV[5], 's', ARGV[6], 'n', ARGV[7])
redis.call('PEXPIRE', KEYS[2], ARGV[10])
redis.call('ZADD', KEYS[1], ARGV[8], ARGV[13])
redis.call('SADD', KEYS[3], ARGV[13])
if redis.call('PTTL', KEYS[3]) < tonumber(ARGV[10]) then
  redis.call('PEXPIRE', KEYS[3], ARGV[10])
end
return 1
)lua");
  return kScript;
}

const redis::Script& purgeScript() {
  // Walks only the device's own set, so other sessions are not scanned. A digest whose hash is
  // already gone does no harm: DEL and ZREM ignore what is missing.
  static const redis::Script kScript(R"lua(
local members = redis.call('SMEMBERS', KEYS[2])
for _, m in ipairs(members) do
  redis.call('DEL', ARGV[1] .. m)
  redis.call('ZREM', KEYS[1], m)
end
redis.call('DEL', KEYS[2])
return #members
)lua");
  return kScript;
}

std::string hex(const SessionKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (const uint8_t b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string micros(const Time& t) {
  // Rounds down to the microsecond: 2 s and 1999 ns give 2000001.
  return std::to_string(t.unixSeconds() * 1'000'000 + t.nanos() / 1000);
}

template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be a number: "12x" and an empty text both fail.
  return ec == std::errc() && end == text.data() + text.size();
}

Error unavailable() { return Error(codes::kSessionStoreUnavailable); }

}  // namespace

boost::asio::awaitable<Error> RedisSessionStore::issue(SessionKey key, deviceSession session) {
  // One reading serves both the expiry scan and keepMs. A session 15 minutes from expiry gives
  // 900000 + 300000 = 1200000 ms.
  const Time now = now_();
  const std::string member = hex(key);
  // Kept by the store until kGrace after the expiry (at least a second).
  const int64_t keepMs =
      std::max<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(session.Expires.sub(now)).count(),
          1000) +
      std::chrono::milliseconds(kGrace).count();
  std::vector<std::string> keys{std::string(kIndex), std::string(kSessionPrefix) + member,
                                std::string(kDevicePrefix) + session.Device};
  // The script reads these by position, ARGV[1] to ARGV[13], so the order here must match it.
  std::vector<std::string> args{std::to_string(now.unixSeconds()),
                                std::to_string(now.nanos()),
                                micros(now),
                                session.Device,
                                session.Address,
                                std::to_string(session.Expires.unixSeconds()),
                                std::to_string(session.Expires.nanos()),
                                micros(session.Expires),
                                std::to_string(capacity_),
                                std::to_string(keepMs),
                                std::string(kSessionPrefix),
                                std::string(kDevicePrefix),
                                member};
  redis::Reply reply;
  if (Error err = co_await client_->eval(issueScript(), std::move(keys), std::move(args), reply);
      err || reply.type != redis::Reply::Type::Integer) {
    co_return unavailable();
  }
  if (reply.integer == 0) co_return Error(codes::kSessionCapacity);
  co_return Error();
}

boost::asio::awaitable<Error> RedisSessionStore::lookup(SessionKey key,
                                                        std::optional<deviceSession>& out) {
  // HMGET answers one element per field in the order asked, nil where missing, so even an unknown
  // session gives four elements.
  std::vector<std::string> command{"HMGET", std::string(kSessionPrefix) + hex(key), "d", "a", "s",
                                   "n"};
  redis::Reply reply;
  if (Error err = co_await client_->command(std::move(command), reply);
      err || reply.type != redis::Reply::Type::Array || reply.elements.size() != 4) {
    co_return unavailable();
  }
  const auto& e = reply.elements;
  if (e[0].isNil()) co_return Error();  // no such session
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (e[1].isNil() || !number(e[2].str, seconds) || !number(e[3].str, nanos)) {
    co_return unavailable();  // not a session this hub wrote
  }
  // The expiry is passed on unjudged; during the grace period an expired session can still be
  // returned.
  out = deviceSession{e[0].str, e[1].str, Time::fromUnix(seconds, nanos)};
  co_return Error();
}

boost::asio::awaitable<Error> RedisSessionStore::purgeDevice(std::string deviceID) {
  std::vector<std::string> keys{std::string(kIndex), std::string(kDevicePrefix) + deviceID};
  std::vector<std::string> args{std::string(kSessionPrefix)};
  redis::Reply reply;
  if (Error err = co_await client_->eval(purgeScript(), std::move(keys), std::move(args), reply);
      err || reply.isError()) {
    co_return unavailable();
  }
  co_return Error();
}

boost::asio::awaitable<Error> RedisSessionStore::count(std::size_t& out) {
  // Includes expired sessions that no issue has scanned out yet.
  std::vector<std::string> command{"ZCARD", std::string(kIndex)};
  redis::Reply reply;
  if (Error err = co_await client_->command(std::move(command), reply);
      err || reply.type != redis::Reply::Type::Integer) {
    co_return unavailable();
  }
  out = static_cast<std::size_t>(reply.integer);
  co_return Error();
}

}  // namespace qx::devices
