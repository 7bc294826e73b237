// The commands that manage operators, the people who administer the fleet
// over the admin API:
//
//   operator add NAME -role admin|viewer [-sites S1,S2 | -enterprise E]
//                [-generate-password]
//   operator list
//   operator passwd NAME [-generate-password]
//   operator remove NAME
//   operator token create NAME [-ttl 720h]
//
// A password is read as password_input.h says, or generated and printed
// once; a token is printed once. Each change writes an audit row and line
// naming the OS user.
#pragma once

#include "cmd/quorix-registry/admin_run.h"

namespace qx::registry::cli {

[[nodiscard]] Error operatorAdd(const Run& r);
[[nodiscard]] Error operatorList(const Run& r);
[[nodiscard]] Error operatorPasswd(const Run& r);
[[nodiscard]] Error operatorRemove(const Run& r);
[[nodiscard]] Error operatorTokenCreate(const Run& r);

}  // namespace qx::registry::cli
