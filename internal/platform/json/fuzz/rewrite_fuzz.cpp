// Arbitrary bytes through Rewrite<T> and through decode() then encode(), in
// both modes: the two must agree on whether the text reads, whether it
// writes, and on every byte written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/json/rewrite.h"
#include "internal/platform/json/testing/records.h"

namespace {

using qx::json::Mode;
using qx::json::testing::Batch;

void check(bool ok) {
  if (!ok) std::abort();
}

void compare(std::string_view text, Mode mode) {
  const std::size_t budget = qx::json::defaultBudget(text.size());
  Batch b;
  const bool read = qx::json::decode(text, b, mode, budget).ok();
  std::string want;
  const bool written = read && qx::json::encode(b, want).ok();

  qx::json::Rewritten<Batch> r;
  std::string got;
  const bool ok = qx::json::encode(qx::json::Rewrite<Batch>{text, mode, budget, &r}, got).ok();
  check(r.readError.ok() == read);
  check(ok == written);
  if (ok) check(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare(text, Mode::Strict);
  compare(text, Mode::Lenient);
  return 0;
}
