// Reason phrases for HTTP status codes.
#pragma once

#include <string_view>

namespace qx::http {

// The standard reason phrase of code ("Not Found" for 404); empty for a code
// without one.
std::string_view statusText(int code);

}  // namespace qx::http
