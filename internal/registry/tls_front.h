// TlsFront: https for the registry service. It accepts TLS connections on
// the public address and relays each one's bytes, decrypted, over loopback to
// the plain HTTP server behind it, so every rule of that server (deadlines,
// body limit, keep-alive and its idle time-out) holds over https unchanged:
// when the server closes its side, the front closes the TLS connection.
//
// The TLS handshake must end within 10 s. Certificate and key are PEM files
// (the certificate file may hold the chain). TLS 1.2 at least; sessions are
// resumable (tickets), which spares a returning client a full handshake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace qx::registry {

class TlsFront {
 public:
  // Loads the certificate and key and listens on address ("host:port");
  // backend is the plain server's "127.0.0.1:port". Errors name the file or
  // the address that failed, never a key's contents.
  static Error open(const std::string& address, const std::string& certFile,
                    const std::string& keyFile, const std::string& backend,
                    std::unique_ptr<TlsFront>& out);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // The bound address ("127.0.0.1:9443").
  std::string address() const;
  // The client ("192.0.2.7:51234", "[2001:db8::1]:51234") of the relayed
  // connection whose loopback end, as the backend sees its peer, is
  // backendPeer; empty when no open relay has it. Lets the backend name the
  // real client in its audit and throttles. Any thread.
  std::string clientOf(std::string_view backendPeer) const;
  // Accepts and relays until close(). Blocks.
  void run();
  // Stops accepting; connections in progress go on until either end closes.
  void stopAccepting();
  // Closes everything at once and makes run() return.
  void close();

  struct State;

 private:
  TlsFront() = default;
  std::unique_ptr<State> state_;
};

}  // namespace qx::registry
