// Go-style quoted strings, for text meant for people (option errors, log
// values): the value reads back unambiguously whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// What a byte from 0x80 up becomes: kept as it is (UTF-8 text stays
// readable) or escaped as \xNN (the result is plain ASCII).
enum class HighBytes { Keep, Escape };

// Appends s in double quotes: printable ASCII as it is, quotes and
// backslashes escaped, \a \b \f \n \r \t \v by name, other control bytes and
// DEL as \xNN, bytes from 0x80 up as high says.
void appendQuoted(std::string& out, std::string_view s, HighBytes high);

}  // namespace qx
