// Reading the small input files the agent is given: snapshots, miner lists
// and the gateway key.
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/core/error.h"

namespace qx::agent {

// Reads the whole file, refusing one longer than maxBytes.
Error readFile(const std::string& path, std::size_t maxBytes, std::string& out);

// Reads a file that holds one secret line (a key). Like the state file it
// must be a regular file owned by the caller and closed to everyone else.
// Surrounding white space (the usual trailing line feed) is dropped; an
// empty secret is an error.
Error readSecretFile(const std::string& path, std::string& out);

}  // namespace qx::agent
