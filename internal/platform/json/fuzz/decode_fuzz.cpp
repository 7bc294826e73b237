// Decodes arbitrary bytes strictly, leniently and exactly into a record that
// holds every member kind. Whatever decodes must encode, decode again to the
// same record and encode to the same bytes; what exact mode accepts, strict
// mode must read to the same record (exact only refuses more); and the
// first-value scanner must agree with the reader about where the value ends.
// Bad input may only fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/json/json.h"
#include "internal/platform/json/testing/records.h"

namespace {

using qx::json::Mode;
using qx::json::testing::Kinds;

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(std::string_view text, Mode mode) {
  Kinds first;
  if (qx::json::decode(text, first, mode)) return;
  std::string once;
  check(qx::json::encode(first, once).ok());  // nothing decoded is unwritable
  // The bytes are the record's identity: an absent Raw is written null and
  // reads back as the text "null", so the first two records may differ
  // there, but from the second one on the cycle is fixed.
  Kinds second;
  check(qx::json::decode(once, second, Mode::Strict).ok());
  std::string twice;
  check(qx::json::encode(second, twice).ok());
  check(twice == once);
  Kinds third;
  check(qx::json::decode(twice, third, Mode::Strict).ok());
  check(third == second);
}

// Exact mode is strict mode that refuses repeats, misplaced nulls and broken
// text: on what it accepts, the two read alike.
void exactIsStricter(std::string_view text) {
  Kinds exact;
  if (qx::json::decode(text, exact, Mode::Exact)) return;
  Kinds strict;
  check(qx::json::decode(text, strict, Mode::Strict).ok());
  check(strict == exact);
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void scanner(std::string_view text) {
  qx::json::Any any;
  const bool wellFormed = qx::json::decode(text, any, Mode::Strict).ok();
  // Two pieces, split at a point taken from the input itself.
  const std::size_t split =
      text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
  qx::json::FirstValueScanner s;
  auto st = s.feed(text.substr(0, split));
  if (st == qx::json::FirstValueScanner::Status::NeedMore) st = s.feed(text.substr(split));
  if (st == qx::json::FirstValueScanner::Status::NeedMore) st = s.finish();
  if (st == qx::json::FirstValueScanner::Status::Complete) {
    check(s.end() <= text.size());
    check(qx::json::decode(text.substr(0, s.end()), any, Mode::Strict).ok());
    if (wellFormed) check(onlySpace(text.substr(s.end())));
  } else {
    check(!wellFormed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, Mode::Strict);
  roundTrip(text, Mode::Lenient);
  roundTrip(text, Mode::Exact);
  exactIsStricter(text);
  scanner(text);
  return 0;
}
