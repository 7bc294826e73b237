// How the store's files read operators (store_operators.cpp and
// store_sessions.cpp share it): one query shape, one reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/registry/conn.h"
#include "internal/registry/operators.h"

namespace qx::registry {

// The start of a query of the columns readOperators takes, with the tokens
// unexpired at ?1 = now; a condition on o (operators) follows.
std::string operatorQuery(std::string_view rest);

// Reads the operators that st selects (name, role, enterprise_id,
// created_ns, password_ns, tokens; then password_hash when hash is given),
// with their sites.
Error readOperators(Conn& c, Stmt& st, std::vector<Operator>& out, std::string* hash);

}  // namespace qx::registry
