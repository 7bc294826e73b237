// The machine's TCP sockets as /proc/net/tcp and tcp6 list them, for process
// tests that match a process's socket descriptors to ports.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qx::test {

struct TcpSocket {
  int localPort = 0;
  bool listening = false;
  std::string inode;  // as in a descriptor's link, socket:[inode]
};

inline std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      out.push_back({std::stoi(local.substr(colon + 1), nullptr, 16), state == "0A", inode});
    }
  }
  return out;
}

}  // namespace qx::test
