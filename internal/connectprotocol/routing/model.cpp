#include "internal/connectprotocol/routing/model.h"

namespace qx::routing {

const std::map<uint32_t, std::string_view> kReservedTables = {
    {0, "unspec"},
    {253, "default"},
    {254, "main"},
    {255, "local"},
};

// ECMAScript "$" without multiline matches only at the very end, so a text
// with a trailing line feed is refused.
const std::regex kTableNamePattern("^quorix-[a-z0-9][a-z0-9-]{0,47}$");
const std::regex kOwnerIDPattern("^[a-z][a-z0-9-]{0,47}$");
const std::regex kInterfacePattern("^[A-Za-z0-9_.:-]{1,15}$");

}  // namespace qx::routing
