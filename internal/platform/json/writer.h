// The writer's scalar forms, shared by encode() and by anyone who builds JSON
// text piece by piece (signing messages, envelopes). Every function appends
// to out and writes one form only, so equal values always give equal bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/core/time.h"

namespace qx::json {

// Shortest text that reads back to v: plain notation when |v| is 0 or lies in
// [1e-6, 1e21), otherwise d.ddde±x with no leading zeros in the exponent;
// negative zero as -0. Returns false, appending nothing, for NaN and
// infinities, which JSON cannot carry.
bool appendDouble(std::string& out, double v);

// The same text written at p, which must have room for kMaxDoubleText
// bytes. Returns the end of the text, or nullptr for NaN and infinities.
inline constexpr std::size_t kMaxDoubleText = 25;  // -0.0000012345678901234567
char* formatDouble(char* p, double v);

void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);

// A time as an RFC 3339 string, quotes included. Returns false, appending
// nothing, when the year lies outside 0..9999.
bool appendTime(std::string& out, const Time& t);

namespace detail {
// formatDouble's general path: the shortest round-trip digits found by
// search, for any finite v other than zero. formatDouble gives the same text
// faster for short decimals.
char* formatShortest(char* p, double v);

// Appends prefix (an object member's ,"key": text) and then s as a JSON
// string, in one piece when s is short and needs no escaping.
void appendPrefixedString(std::string& out, std::string_view prefix, std::string_view s);
}  // namespace detail

}  // namespace qx::json
