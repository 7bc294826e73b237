// The hub's process entry.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quorix-connect-hub/run.h"

int main(int argc, char** argv) {
  // argc can be zero, in which case the range is empty and run gets the fixed name in place of
  // argv[0].
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const qx::Error err = qx::hub::run(argc > 0 ? argv[0] : "quorix-connect-hub", args);
  if (!err) return 0;
  const std::string line = "quorix-connect-hub: " + err.text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
