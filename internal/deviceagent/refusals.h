// What an operator should do about each refusal the hub (or the registry
// behind it) can answer.
#pragma once

#include <string_view>

namespace qx::agent {

// A short instruction for code; a generic one for codes it does not know.
std::string_view refusalHint(std::string_view code);

}  // namespace qx::agent
