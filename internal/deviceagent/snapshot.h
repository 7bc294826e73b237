// The network snapshot a device enrols with: the addresses, routes and policy
// rules it already uses, so the hub can give it a tunnel address that
// collides with none of them.
//
// collectSnapshot() reads the kernel's view through iproute2's JSON output
// (`ip -json addr`, `ip -json -4|-6 route show table all`, `ip -json -4|-6
// rule`). The program is run from its fixed system locations with a fixed
// argument list, never through a shell. The parse functions are separate so
// they can be checked against recorded output.
//
// Mapping: every interface address becomes "address/length"; a route's "dst"
// becomes a prefix ("default" is 0.0.0.0/0 or ::/0, a bare host gets /32 or
// /128); table names main, local and default carry their numbers 254, 255 and
// 253, numeric tables their number; a route without a type is "unicast".
// Every collected entry is marked source "kernel" and not writable: the agent
// reports these entries, it does not manage them. `configured` is an empty
// list: the agent configures nothing of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"

namespace qx::agent {

inline constexpr std::string_view kCollectedSource = "kernel";

// `ip -json addr` output: the prefix texts of every interface address.
Error parseAddresses(std::string_view json, std::vector<std::string>& out);
// `ip -json -4 route show table all` (family "inet") or -6 ("inet6").
Error parseRoutes(std::string_view json, std::string_view family, std::vector<routing::Route>& out);
// `ip -json -4 rule` or -6.
Error parseRules(std::string_view json, std::string_view family, std::vector<routing::Rule>& out);

// Runs ip five times and assembles the snapshot.
Error collectSnapshot(protocol::NetworkSnapshot& out);

// Reads a snapshot written as one JSON object (the NetworkSnapshot form),
// strictly: a key that names no field is an error, so a typo cannot silently
// drop a network from the snapshot.
Error readSnapshotFile(const std::string& path, protocol::NetworkSnapshot& out);

}  // namespace qx::agent
