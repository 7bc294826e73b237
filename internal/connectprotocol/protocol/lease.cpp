#include "internal/connectprotocol/protocol/lease.h"

#include <array>
#include <optional>

#include "internal/connectprotocol/protocol/pools.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/netip/addr.h"
#include "internal/platform/netip/hostport.h"

namespace qx::protocol {
namespace {

std::optional<netip::Addr> parse4(std::string_view text) {
  auto a = netip::parseAddr(text);
  if (!a || !a->is4()) return std::nullopt;
  return a;
}

// A decimal integer with an optional sign and any number of leading zeros,
// as port texts are commonly read.
bool portEquals(std::string_view text, int64_t want) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Past any port number the value no longer matters; stop it overflowing.
    if (v <= want) v = v * 10 + (c - '0');
  }
  return !negative && v == want;
}

bool validEndpoint(std::string_view endpoint) {
  std::string_view host, port;
  if (!netip::splitHostPort(endpoint, host, port).ok()) return false;
  const auto addr = parse4(host);
  return addr && addr->isGlobalUnicast() && portEquals(port, kEndpointPort);
}

bool validAddresses(const Device& d) {
  const auto address = parse4(d.Address), exchange = parse4(d.Exchange);
  if (!address || !exchange || *address == *exchange) return false;
  for (const auto& pool : parsedPools()) {
    // next() is invalid on wrap-around, which matches no exchange address.
    if (pool.contains(*address)) return *exchange == pool.masked().addr().next();
  }
  return false;
}

}  // namespace

Error Validate(const Lease& lease) {
  std::array<uint8_t, 32> gatewayKey;
  const bool ok =
      validAddresses(lease.Device) && base64::decodeStdExact(lease.GatewayKey, gatewayKey) &&
      validEndpoint(lease.Endpoint) && lease.APIPort == kAPIPort && !lease.Device.Revoked;
  return ok ? Error() : Error("CONNECT_LEASE_INVALID");
}

}  // namespace qx::protocol
