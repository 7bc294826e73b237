// Splitting "host:port" text.
#pragma once

#include <string_view>

#include "internal/platform/core/error.h"

namespace qx::netip {

// Splits hostport at its last colon into host and port (views into
// hostport). A host in square brackets ("[::1]:80") loses its brackets and may
// hold colons; a host without brackets may hold none. Neither part is checked
// further; either may be empty. Errors: "missing port in address", "too many
// colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address". On error host and port are left unchanged.
Error splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port);

}  // namespace qx::netip
