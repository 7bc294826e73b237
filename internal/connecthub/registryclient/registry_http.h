// RegistryHTTP: the Registry over HTTP(S). Each call is one POST of the
// action's JSON input to URL + "/quorix/internal/bpi/" + action, with the key
// as a bearer token. By default on a connection of its own that is closed
// afterwards; a shared client (ClientSettings::Connections) keeps connections
// alive and reuses them across calls (see below). Every way the remote
// service can fail comes back as a code:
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
// output's own decoding error comes back unchanged. The key appears nowhere
// but in the Authorization header.
//
// The shared client: up to Connections idle connections (TLS ones included)
// wait for the next call; calls beyond that many at once open more, which are
// closed after use when the idle set is full. A connection is kept only when
// its answer was read to its end without error and the registry did not ask
// to close it; a cancelled, timed-out or failed call's connection is closed,
// and an idle one that the registry closed (or sent anything on) is noticed
// when taken and dropped. New https connections offer the last TLS session
// for resumption. One retry, and only this one: when a kept connection fails
// before any byte of the answer arrived, "device", "peers" and "enroll" are
// sent again on a new connection under the same deadline; any other action
// fails with "CONNECT_REGISTRY_UNAVAILABLE". The per-call client retries
// nothing.
//
// Fields are read-only during calls, so one value serves any number of
// concurrent calls on any executors. Calls share the https trust store,
// loaded once on first use (parsing the system's certificate bundle costs far
// more than a handshake), and the shared client's pool, whose connections
// live on a thread of its own (registry_pool.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connecthub/registryclient/registry.h"
#include "internal/platform/core/swappable.h"

namespace qx::devices {

// Settings of the HTTP client that RegistryHTTP sends with.
struct ClientSettings {
  // One deadline over the whole call: resolve, connect, TLS handshake, write
  // and read. Zero or less means no deadline.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  // A PEM file of certificates to trust for https instead of the system's
  // default store. Empty means the system's store.
  std::string CAFile;
  // How many idle kept-alive connections the shared client keeps. Zero means
  // no shared client: every call opens a connection of its own.
  std::size_t Connections = 0;
};

class RegistryHTTP final : public Registry {
 public:
  std::string URL;                       // base URL, used verbatim
  std::string Key;                       // bearer key
  std::optional<ClientSettings> Client;  // absent: the defaults above
  // When set, the bearer key is read from here at every call instead of
  // Key, so it can be replaced while calls run.
  std::shared_ptr<Swappable<std::string>> KeySource;

  RegistryHTTP();
  RegistryHTTP(std::string url, std::string key, std::optional<ClientSettings> client = {});

  boost::asio::awaitable<Error> Call(Context ctx, std::string_view action, std::string input,
                                     Sink output) override;

  // True when file is a PEM file whose certificates https calls can trust
  // (readable, with at least one certificate).
  [[nodiscard]] static bool TrustsCAFile(const std::string& file);

 private:
  struct Shared;  // the https client context and the shared client's pool
  std::shared_ptr<Shared> shared_;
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
