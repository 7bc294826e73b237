#include "internal/connecthub/deviceapi/admission.h"

#include <utility>

#include "internal/connecthub/deviceapi/device_api.h"

namespace qx::devices {

namespace {

using boost::asio::awaitable;

// Bytes that stand for themselves in a canonically escaped path.
bool plainPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '_':
    case '~':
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

// The refusal a session lookup calls for, if any.
std::optional<refusal> judge(sessionLookup& s) {
  if (s.err) return refusal{Code::SessionStoreUnavailable, std::move(s.err)};
  if (!s.valid) return refusal{Code::SessionRequired, {}};
  return std::nullopt;
}

}  // namespace

slotHold::slotHold(DeviceAPI& api) : api_(api.acquireSlot() ? &api : nullptr) {}

slotHold::slotHold(slotHold&& other) noexcept : api_(std::exchange(other.api_, nullptr)) {}

slotHold& slotHold::operator=(slotHold&& other) noexcept {
  if (this != &other) {
    if (api_) api_->releaseSlot();
    api_ = std::exchange(other.api_, nullptr);
  }
  return *this;
}

slotHold::~slotHold() {
  if (api_) api_->releaseSlot();
}

awaitable<admission> admit(DeviceAPI& api, http::Request& r, const RouteInfo* route) {
  admission a;
  const auto refuse = [&a](refusal why) -> admission {
    a.refused = std::move(why);
    return std::move(a);
  };
  if (!barePost(r)) co_return refuse({Code::BadRequest, {}});
  const std::string_view path = r.path();
  a.bootstrap = !(route ? route->gateway : GatewayRequired(path));
  // Decided now, refused in its turn below; it reads headers only.
  const bool trusted = a.bootstrap || api.gateway(r);
  const bool needsSession = route && route->session;
  const Sessions& sessions = api.sessions();

  // A request that needs a session, from the gateway, with its session in a
  // store elsewhere, has the session looked up together with its rate
  // window: the two share one round trip.
  std::optional<sessionLookup> found;
  // Asked once the whole body is here, that lookup also serves after the
  // body: nothing of the request is still to come between the two.
  bool foundWithBody = false;
  bool allowed = false;
  if (needsSession && trusted && sessions.store().remote()) {
    foundWithBody = r.bodyArrived();
    auto [ok, s] = co_await api.allowAndLookUp(r);
    allowed = ok;
    found = std::move(s);
  } else {
    allowed = co_await api.allow(r);
  }
  if (!allowed) co_return refuse({Code::RateLimited, {}});
  a.slot = slotHold(api);
  if (!a.slot) co_return refuse({Code::APICapacity, {}});
  if (!trusted) co_return refuse({Code::Forbidden, {}});
  if (needsSession) {
    if (!found) found = co_await sessions.session(r);
    if (auto no = judge(*found)) co_return refuse(std::move(*no));
  }

  http::Body body = co_await r.readBody(DeviceAPI::kMaxBody);
  if (body.status != http::BodyStatus::Ok) co_return refuse({Code::PayloadTooLarge, {}});
  a.body = std::move(body.data);

  if (needsSession) {
    // The session may have expired or been purged while the body arrived.
    if (foundWithBody) {
      sessions.recheck(*found);
    } else {
      found = co_await sessions.session(r);
    }
    if (auto no = judge(*found)) co_return refuse(std::move(*no));
    a.session = std::move(found->session);
  }
  co_return std::move(a);
}

}  // namespace qx::devices
