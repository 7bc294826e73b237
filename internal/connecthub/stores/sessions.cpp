// Session tokens and the rules every store shares.
#include "internal/connecthub/stores/sessions.h"
#include "internal/connectprotocol/protocol/codes.h"

#include <cstdio>
#include <cstdlib>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/netip/addr.h"

namespace qx::devices {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kMaxToken = 256;

}  // namespace

std::string randomTokenFrom(Error (*source)(std::span<uint8_t>)) {
  uint8_t bytes[32];
  if (Error err = source(std::span<uint8_t>(bytes))) {
    // A token from a failed source could be guessed; stopping is the only
    // safe answer. stderr is unbuffered, and _Exit skips destructors that
    // other threads may still depend on.
    std::fprintf(stderr, "quorix-connect-hub: %s\n", err.text().c_str());
    std::_Exit(1);
  }
  return base64::encodeURL(bytes);
}

std::string randomToken() { return randomTokenFrom(crypto::randomBytes); }

boost::asio::awaitable<sessionLookup> Sessions::session(const http::Request& r) const {
  const std::string_view auth = r.header("Authorization");
  sessionLookup out;
  if (auth.size() < kBearer.size() || auth.substr(0, kBearer.size()) != kBearer) co_return out;
  const std::string_view token = auth.substr(kBearer.size());
  // Over-long tokens are refused before any hashing or store call.
  if (token.empty() || token.size() > kMaxToken) co_return out;

  // The peer is compared in canonical text, so any way of writing the
  // session's address names it.
  std::string peer;
  if (const auto addr = netip::parseAddr(r.header(kPeerHeader))) addr->appendText(peer);

  std::optional<deviceSession> found;
  if (Error err = co_await store_->lookup(crypto::sha256(token), found)) {
    out.err = std::move(err);
    co_return out;
  }
  if (!found) co_return out;
  out.session = std::move(*found);
  out.valid = !peer.empty() && peer == out.session.Address && live(out.session);
  co_return out;
}

boost::asio::awaitable<Error> Sessions::issue(const protocol::Device& device,
                                              protocol::Session& out) const {
  std::string token = randomToken();
  const Time expires = now_().add(kLifetime).utc();
  // Named, not a temporary inside the co_await: g++ 12 destroys braced
  // temporaries of a co_await expression twice.
  deviceSession session{device.ID, device.Address, expires};
  if (Error err = co_await store_->issue(crypto::sha256(token), std::move(session))) {
    co_return err;
  }
  out.Token = std::move(token);
  out.Expires = expires;
  co_return Error();
}

}  // namespace qx::devices
