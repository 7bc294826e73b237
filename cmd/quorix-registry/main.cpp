// quorix-registry: the reference registry service of the connect hub, and
// its administration commands, over one SQLite database.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quorix-registry/admin.h"
#include "cmd/quorix-registry/serve.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "serve") {
    return qx::registry::runServe({args.begin() + 1, args.end()});
  }
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    std::fputs(qx::registry::usage().c_str(), stdout);
    return 0;
  }
  std::string out, err;
  const int status = qx::registry::runAdmin(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
