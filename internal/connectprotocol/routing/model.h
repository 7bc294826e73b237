// The routing vocabulary shared with devices: the reserved routing-table
// numbers and the name patterns of tables, owners and interfaces. Built once
// when the process starts and read-only afterwards; the hub itself applies
// none of them.
#pragma once

#include <cstdint>
#include <map>
#include <regex>
#include <string_view>

namespace qx::routing {

// Reserved table numbers and their names: 0 unspec, 253 default, 254 main,
// 255 local.
extern const std::map<uint32_t, std::string_view> kReservedTables;

// Whole-text patterns (use std::regex_match; a trailing line feed does not
// match):
//   kTableNamePattern  "quorix-" then 1 to 48 of [a-z0-9-], the first not "-"
//   kOwnerIDPattern    1 to 48 of [a-z0-9-], the first a letter
//   kInterfacePattern  1 to 15 of [A-Za-z0-9_.:-]
extern const std::regex kTableNamePattern;
extern const std::regex kOwnerIDPattern;
extern const std::regex kInterfacePattern;

}  // namespace qx::routing
