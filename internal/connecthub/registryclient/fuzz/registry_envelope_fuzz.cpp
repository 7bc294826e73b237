// Reads arbitrary bytes as the body of a registry answer, the way a call
// does: the first JSON value of the body (found by the scanner) goes to the
// envelope reader with a status taken from the input's first byte. Whatever
// the bytes, the result is success or a code, never a crash, and it keeps
// the reader's promises: a body that is not a JSON object or null is
// "CONNECT_REGISTRY_RESPONSE_INVALID"; the output sees data only on a 200
// answer without error, at most once, and its verdict is the result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/platform/json/json.h"

namespace {

namespace json = qx::json;
using qx::Error;

constexpr std::string_view kInvalid = "CONNECT_REGISTRY_RESPONSE_INVALID";

[[noreturn]] void fail(const char* what, std::string_view result) {
  std::fprintf(stderr, "registry_envelope_fuzz: %s (result \"%.*s\")\n", what,
               static_cast<int>(result.size()), result.data());
  std::abort();
}

// Statuses a registry or what stands in front of it may answer with.
constexpr unsigned kStatuses[] = {200, 201, 204, 302, 400, 401, 404, 500, 502, 503, 100, 999};

bool wellFormed(std::string_view text) {
  json::Any any;
  return json::decode(text, any, json::Mode::Strict).ok();
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Half the first byte's values mean 200, the usual answer.
  const unsigned status = data[0] < 128 ? 200 : kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  json::FirstValueScanner scanner;
  auto st = scanner.feed(body);
  if (st == json::FirstValueScanner::Status::NeedMore) st = scanner.finish();
  if (st != json::FirstValueScanner::Status::Complete)
    return 0;  // the call stops before the reader
  const std::string_view value = body.substr(0, scanner.end());

  int outputs = 0;
  std::string seen;
  Error verdict;
  const qx::devices::Sink output = [&](std::string_view d) {
    ++outputs;
    seen = d;
    json::Any any;
    verdict = json::decode(d, any, json::Mode::Lenient);
    return verdict;
  };
  const Error result = qx::devices::readEnvelope(status, value, output);
  const std::string_view text = result.text();

  if (!wellFormed(value)) {
    if (text != kInvalid) fail("malformed JSON read as an envelope", text);
  }
  const std::string_view lead = trimSpace(value);
  if (!lead.starts_with('{') && !lead.starts_with("null")) {
    if (text != kInvalid) fail("a value that is no envelope read as one", text);
  }
  if (outputs > 1) fail("output called twice", text);
  if (outputs == 1) {
    if (status != 200) fail("data taken from an answer that is not 200", text);
    if (result != verdict) fail("the output's verdict is not the result", text);
    if (!seen.empty() && !wellFormed(seen)) fail("data handed on is not one JSON value", text);
    if (seen == "null") fail("a null data handed on", text);
  } else {
    if (status != 200 && result.ok()) fail("an answer that is not 200 succeeded", text);
    if (!result.ok() && !text.starts_with("CONNECT_")) fail("an error that is not a code", text);
  }
  // The reader keeps nothing: a second read gives the same result.
  int again = 0;
  const Error second = qx::devices::readEnvelope(status, value, [&](std::string_view) {
    ++again;
    return verdict;
  });
  if (second != result || again != outputs) fail("a second read differs", text);
  // Without an output the data is not looked at.
  const Error bare = qx::devices::readEnvelope(status, value, nullptr);
  if (outputs == 1 ? !bare.ok() : bare != result)
    fail("the output changed the envelope's verdict", text);
  return 0;
}
