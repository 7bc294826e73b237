// The candidate address pools for device tunnel addresses, and the choice of
// the pools that collide with nothing a device already uses.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/netip/prefix.h"

namespace qx::protocol {

// The pools, by index. A pool's exchange address is its network address
// plus one (10.240.0.1, 172.30.0.1, 192.168.240.1).
inline constexpr std::array<std::string_view, 3> kPools = {
    "10.240.0.0/16",
    "172.30.0.0/16",
    "192.168.240.0/20",
};

// kPools parsed once; same order as kPools.
const std::array<netip::Prefix, 3>& parsedPools();

// The indices (ascending) of the pools that overlap none of the snapshot's
// occupied prefixes: every address and configured prefix of length 1 or
// more, and every route destination of length 8 or more. Texts that are not
// prefixes are skipped; rules are not consulted. Empty when none fits.
std::vector<int64_t> CompatiblePools(const NetworkSnapshot& snapshot);

}  // namespace qx::protocol
