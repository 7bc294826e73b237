// Reads arbitrary bytes as the device configuration file. Whatever the
// bytes, the reader accepts or says "device configuration invalid"; what it
// accepts has each key inline or by file (not both) and a listen address;
// asking for notes never changes the verdict, and every note starts with its
// key; and what it accepts, written back out by the JSON
// writer it reads again to the same record (the writer replaces bytes that
// are not UTF-8, so for such a record the written text is the fixed point). Text that the strict
// reader takes with the required fields, registry_connections absent or within 1 to 64 and no
// session store or a readable one is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorix-connect-hub/device_config.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/utf8.h"
#include "internal/platform/redis/endpoint.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "device_config_fuzz: %s\n", what);
  std::abort();
}

bool sameRecord(const qx::hub::DeviceConfig& a, const qx::hub::DeviceConfig& b) {
  return a.RegistryURL == b.RegistryURL && a.RegistryKey == b.RegistryKey &&
         a.GatewayKey == b.GatewayKey && a.GatewayEndpoint == b.GatewayEndpoint &&
         a.GatewayPublicKey == b.GatewayPublicKey && a.GatewaySource == b.GatewaySource &&
         a.Listen == b.Listen && a.RegistryConnections == b.RegistryConnections &&
         a.RegistryCAFile == b.RegistryCAFile && a.SessionStore == b.SessionStore &&
         a.RegistryKeyFile == b.RegistryKeyFile && a.GatewayKeyFile == b.GatewayKeyFile;
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = qx::json::utf8::sequenceLength(p, e);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

bool allUtf8(const qx::hub::DeviceConfig& c) {
  for (const std::string* f : {&c.RegistryURL, &c.RegistryKey, &c.GatewayKey, &c.GatewayEndpoint,
                               &c.GatewayPublicKey, &c.GatewaySource, &c.Listen, &c.RegistryCAFile,
                               &c.SessionStore, &c.RegistryKeyFile, &c.GatewayKeyFile})
    if (!validUtf8(*f)) return false;
  return true;
}

// Each key given exactly once: inline or by file.
bool oneForm(const std::string& inlineKey, const std::string& file) {
  return inlineKey.empty() != file.empty();
}

bool hasKeys(const qx::hub::DeviceConfig& c) {
  return oneForm(c.RegistryKey, c.RegistryKeyFile) && oneForm(c.GatewayKey, c.GatewayKeyFile) &&
         !c.Listen.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qx::hub::DeviceConfig config;
  const qx::Error err = qx::hub::parseDeviceConfig(text, config);
  // Explaining never changes the verdict, and a refusal explained names a key.
  std::vector<qx::hub::ConfigNote> notes;
  qx::hub::DeviceConfig explained;
  const qx::Error again = qx::hub::parseDeviceConfig(text, explained, &notes);
  if (again.ok() != err.ok()) fail("explaining changed the verdict");
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].key.empty() || notes[i].text.rfind(notes[i].key + ": ", 0) != 0)
      fail("a note that does not start with its key");
    if (notes[i].error && (!err || i + 1 != notes.size())) fail("an error note out of place");
  }

  qx::hub::DeviceConfig strict;
  qx::redis::Endpoint store;
  const bool strictOk =
      qx::json::decode(text, strict, qx::json::Mode::Strict).ok() && hasKeys(strict) &&
      (!strict.RegistryConnections ||
       (*strict.RegistryConnections >= 1 && *strict.RegistryConnections <= 64)) &&
      (strict.SessionStore.empty() || !qx::redis::parseEndpoint(strict.SessionStore, store));
  if (err) {
    if (err.text() != "device configuration invalid") fail("an error other than the one message");
    if (strictOk) fail("refused what the strict reader takes");
    return 0;
  }
  if (!hasKeys(config)) fail("accepted without a required field");
  if (strictOk && !sameRecord(strict, config)) fail("strict and lenient readings differ");

  std::string written;
  if (qx::json::encode(config, written)) fail("an accepted record cannot be written");
  qx::hub::DeviceConfig back;
  if (qx::hub::parseDeviceConfig(written, back)) fail("the written record is refused");
  if (allUtf8(config) && !sameRecord(back, config)) fail("the written record reads differently");
  std::string rewritten;
  if (qx::json::encode(back, rewritten) || rewritten != written)
    fail("the written text is no fixed point");
  return 0;
}
