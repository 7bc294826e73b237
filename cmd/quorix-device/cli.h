// The quorix-device command line: parses the arguments, runs one command and
// reports its outcome, as one line per failure (naming the refusal code and
// what to do about it) or as JSON with --json.
//
// Exit status: 0 on success, 1 when the command failed or was refused, 2 for
// a usage error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qx::agent {

// args excludes the program name. Normal output goes to out, messages and
// failures (without --json) to err.
int runAgent(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace qx::agent
