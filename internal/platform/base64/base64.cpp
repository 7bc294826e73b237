#include "internal/platform/base64/base64.h"

#include <array>

namespace qx::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xff, kSkip = 0xfe, kPad = 0xfd;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kStd[i])] = static_cast<uint8_t>(i);
  t['\r'] = t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

std::string encode(const uint8_t* p, size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (const size_t rest = n - i; rest > 0) {
    const uint32_t v = uint32_t{p[i]} << 16 | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// Walks text group by group and hands each decoded byte to emit (which
// returns false to stop). Returns false on invalid text or when emit stops.
template <class Emit>
bool decode(std::string_view text, Emit&& emit) {
  uint32_t acc = 0;
  int have = 0;  // data characters in the current group
  int pads = 0;  // "=" seen; only the last group may hold them
  for (const char ch : text) {
    const uint8_t v = kDecode[static_cast<uint8_t>(ch)];
    if (v == kSkip) continue;
    if (v == kInvalid) return false;
    if (v == kPad) {
      // "=" only in the third or fourth place of a group.
      if (have + pads < 2) return false;
      if (++pads > 2 || have + pads > 4) return false;
      if (have + pads == 4) {
        // The group is complete; emit what it carries (1 or 2 bytes).
        // The bits below the last whole byte carry no data and are ignored.
        const bool emitted = have == 2 ? emit(static_cast<uint8_t>(acc >> 4))
                                       : emit(static_cast<uint8_t>(acc >> 10)) &&
                                             emit(static_cast<uint8_t>(acc >> 2));
        if (!emitted) return false;
      }
      continue;
    }
    if (pads > 0) return false;  // data after padding
    acc = (acc << 6) | v;
    if (++have == 4) {
      if (!emit(static_cast<uint8_t>(acc >> 16)) || !emit(static_cast<uint8_t>(acc >> 8)) ||
          !emit(static_cast<uint8_t>(acc)))
        return false;
      acc = 0;
      have = 0;
    }
  }
  // Whole groups only: either nothing pending, or a padded group that closed.
  return have + pads == 0 || have + pads == 4;
}

}  // namespace

std::string encodeStd(std::span<const uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kStd, true);
}

std::string encodeStd(std::string_view bytes) {
  return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kStd, true);
}

std::string encodeURL(std::span<const uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kURL, false);
}

bool decodeStd(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  return decode(text, [&](uint8_t b) {
    out.push_back(static_cast<char>(b));
    return true;
  });
}

bool decodeStdExact(std::string_view text, std::span<uint8_t> out) {
  size_t n = 0;
  const bool ok = decode(text, [&](uint8_t b) {
    if (n == out.size()) return false;
    out[n++] = b;
    return true;
  });
  return ok && n == out.size();
}

}  // namespace qx::base64
