#include "internal/connectprotocol/protocol/pools.h"

namespace qx::protocol {

const std::array<netip::Prefix, 3>& parsedPools() {
  static const std::array<netip::Prefix, 3> kParsed = [] {
    std::array<netip::Prefix, 3> out;
    for (size_t i = 0; i < kPools.size(); ++i) out[i] = *netip::parsePrefix(kPools[i]);
    return out;
  }();
  return kParsed;
}

std::vector<int64_t> CompatiblePools(const NetworkSnapshot& snapshot) {
  const auto& pools = parsedPools();
  std::array<bool, kPools.size()> taken{};
  // Host bits need no clearing: an overlap test only looks at the first
  // min(length) bits, and those are the prefix's own.
  auto occupy = [&](std::string_view text, int minBits) {
    const auto p = netip::parsePrefix(text);
    if (!p || p->bits() < minBits) return;
    for (size_t i = 0; i < pools.size(); ++i) taken[i] = taken[i] || pools[i].overlaps(*p);
  };
  // An interface address or configured prefix counts from length 1; a route
  // only from length 8, so default and very wide routes exclude nothing.
  for (const auto* list : {&snapshot.Addresses, &snapshot.Configured})
    if (*list)
      for (const auto& text : **list) occupy(text, 1);
  if (snapshot.Routes)
    for (const auto& route : *snapshot.Routes) occupy(route.Destination, 8);

  std::vector<int64_t> out;
  for (size_t i = 0; i < pools.size(); ++i)
    if (!taken[i]) out.push_back(static_cast<int64_t>(i));
  return out;
}

}  // namespace qx::protocol
