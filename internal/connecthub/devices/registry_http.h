// RegistryHTTP: the Registry over HTTP(S). Each call is one POST of the
// action's JSON input to URL + "/quorix/internal/bpi/" + action, with the key
// as a bearer token, on a connection of its own that is closed afterwards.
// Every way the remote service can fail comes back as a code:
//
//   "CONNECT_REGISTRY_UNAVAILABLE"      no answer: resolve, connect or TLS
//                                       failure, a scheme other than http or
//                                       https, headers not in by the deadline,
//                                       or the caller's context cancelled
//   "CONNECT_REGISTRY_RESPONSE_INVALID" the body's first JSON value is not an
//                                       envelope (an object or null whose
//                                       "error" is a string or null), is not
//                                       complete within 32 MiB, or is cut off
//   the envelope's "error"              when it begins with "CONNECT_" and the
//                                       status is not 200 or the error is set
//   "CONNECT_REGISTRY_REJECTED"         any other refusal
//
// A URL that cannot be parsed gives the parser's message (not a code); the
// output's own decoding error comes back unchanged. Nothing is retried, and
// the key appears nowhere but in the Authorization header.
//
// Fields are read-only during calls, so one value serves any number of
// concurrent calls on any executors. The only thing calls share is the https
// trust store, loaded once on first use (parsing the system's certificate
// bundle costs far more than a handshake); connections are never shared.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connecthub/devices/registry.h"

namespace qx::devices {

// Settings of the HTTP client that RegistryHTTP sends with.
struct ClientSettings {
  // One deadline over the whole call: resolve, connect, TLS handshake, write
  // and read. Zero or less means no deadline.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  // A PEM file of certificates to trust for https instead of the system's
  // default store. Empty means the system's store.
  std::string CAFile;
};

class RegistryHTTP final : public Registry {
 public:
  std::string URL;  // base URL, used verbatim
  std::string Key;  // bearer key
  std::optional<ClientSettings> Client;  // absent: the defaults above

  RegistryHTTP();
  RegistryHTTP(std::string url, std::string key, std::optional<ClientSettings> client = {});

  boost::asio::awaitable<Error> Call(Context ctx, std::string_view action, std::string input,
                                     Sink output) override;

 private:
  struct Trust;  // the https client context, built once per CA choice
  std::shared_ptr<Trust> trust_;
};

// The most bytes of an answer's body that a call reads.
inline constexpr std::size_t kRegistryBodyLimit = 33554432;

// Judges one answer, as Call does once it has it: status is the answer's
// HTTP status and value the exact text of its body's first JSON value.
// Returns "CONNECT_REGISTRY_RESPONSE_INVALID" when value is no envelope, the
// envelope's "CONNECT_" error or "CONNECT_REGISTRY_REJECTED" for a refusal,
// success for a null data or no output, and otherwise output's verdict on
// the data text (called once).
Error readEnvelope(unsigned status, std::string_view value, const Sink& output);

}  // namespace qx::devices
