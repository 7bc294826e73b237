// quorix-device: a reference device agent for the connect hub.
#include <csignal>
#include <string>
#include <vector>

#include "cmd/quorix-device/cli.h"

int main(int argc, char** argv) {
  // A hub that closes the connection while a request is written must fail
  // that request, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return qx::agent::runAgent(args, stdout, stderr);
}
