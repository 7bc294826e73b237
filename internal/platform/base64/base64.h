// Base64 of RFC 4648: the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding.
//
// Decoding reads the standard alphabet only and is exact about padding: the
// text (carriage returns and line feeds are skipped wherever they stand) must
// be whole four-character groups, "=" may only end the last group ("xx==" or
// "xxx="), and nothing else is allowed. The low bits of the last data
// character, which carry no data, need not be zero.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx::base64 {

// Standard alphabet with padding.
std::string encodeStd(std::span<const uint8_t> bytes);
std::string encodeStd(std::string_view bytes);

// URL-safe alphabet ("-" and "_"), no padding.
std::string encodeURL(std::span<const uint8_t> bytes);

// Decodes standard base64 into out (replacing its contents). Returns false on
// invalid text; out is then unspecified.
bool decodeStd(std::string_view text, std::string& out);

// Decodes standard base64 that must give exactly out.size() bytes: false when
// the text is invalid or decodes to any other length. Never writes past out.
bool decodeStdExact(std::string_view text, std::span<uint8_t> out);

}  // namespace qx::base64
