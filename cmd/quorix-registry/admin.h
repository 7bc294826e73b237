// The administration subcommands, run against the database file directly
// (beside a running server, which is fine: SQLite serialises the writers):
//
//   code create   [-ttl 24h] [-site-id ID] [-site-name NAME]
//                 [-enterprise-id ID] [-enterprise-name NAME]
//   devices list
//   device revoke ID
//   samples show  ID [-n 10]
//
// Each takes -db PATH and -json (machine-readable output, one JSON value and
// a line feed, written with the project's writer). Human-readable output
// replaces control characters in texts that came from outside with "?", so
// nothing a device sent can drive the operator's terminal.
#pragma once

#include <string>
#include <vector>

namespace qx::registry {

// Runs one administration command; args are the words after the program's
// name. Writes the result to out and problems to err; returns the exit
// status: 0 done, 1 failed, 2 bad usage.
int runAdmin(const std::vector<std::string>& args, std::string& out, std::string& err);

// The whole program's usage text.
std::string usage();

}  // namespace qx::registry
