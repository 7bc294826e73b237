// The operator's explanations of a device configuration, key by key: which
// keys name nothing (and what was probably meant), and which value a key
// cannot take. Only read when the configuration asks for logs; a hub
// without them never computes any of this.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorix-connect-hub/device_config.h"
#include "internal/platform/json/fields.h"

namespace qx::hub {

// The file's keys as written, each with its value's JSON text.
using RawKeys = std::map<std::string, json::Raw>;

// One warning per key of keys that names no field of the configuration, with
// the nearest known key when one is close: "registy_url: unknown key,
// ignored; did you mean registry_url?".
void noteUnknownKeys(const RawKeys& keys, std::vector<ConfigNote>& notes);

// An error for the first key whose value the configuration cannot take:
// "registry_connections: must be an integer from 1 to 64, got \"4\"".
// Returns false when every value has the right type.
bool noteWrongType(const RawKeys& keys, std::vector<ConfigNote>& notes);

// What key's value must be ("a text", "an integer from 1 to 64", ...).
std::string_view expectation(std::string_view key);

// The value as it may be shown in a note: its JSON text, shortened; for a
// key that holds secrets, nothing at all.
std::string shownValue(std::string_view key, std::string_view json);

// The known key nearest to key in spelling, or empty when none is close.
std::string nearestKey(std::string_view key);

}  // namespace qx::hub
