// Where a Redis server is and how to log in to it, read from one URL:
//
//   redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]     TCP, port 6379 by default
//   unix://[[USER]:PASSWORD@]/PATH[?db=N]          a unix socket
//
// The password is a secret: nothing here prints it, and errors never quote
// the URL they refuse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace qx::redis {

struct Endpoint {
  std::string host;  // TCP: a name or an address (IPv6 without brackets)
  uint16_t port = 6379;
  std::string path;      // a unix socket when not empty
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  int db = 0;
};

// Reads text into out. An error ("redis endpoint invalid") leaves out in an
// unspecified state.
[[nodiscard]] Error parseEndpoint(std::string_view text, Endpoint& out);

}  // namespace qx::redis
