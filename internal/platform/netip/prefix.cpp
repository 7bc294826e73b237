/*
 * Builds, parses, prints and compares prefixes by working on the address bytes. parsePrefix ends
 * in Prefix::make, which checks validity, zone and length, so the other methods need only test
 * valid() and can rely on bits_ fitting the address. overlaps and contains both come down to
 * samePrefixBits, once mixed families are ruled out.
 */
#include "internal/platform/netip/prefix.h"

namespace qx::netip {
namespace {

// True when a and b (same length) agree in their first n bits.
bool samePrefixBits(std::span<const uint8_t> a, std::span<const uint8_t> b, int n) {
  int i = 0;
  for (; n >= 8; n -= 8, ++i)
    if (a[i] != b[i]) return false;
  // At a whole number of bytes i may be one past the end, as for /32 on four bytes, so this return
  // must come before a[i] is read.
  if (n == 0) return true;
  // For n = 4, 0xff00 >> 4 is 0x0ff0, and the cast keeps 0xf0, the top four bits.
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> n);
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

std::optional<Prefix> Prefix::make(const Addr& addr, int bits) {
  if (!addr.valid() || !addr.zone().empty() || bits < 0 || bits > addr.bitLen())
    return std::nullopt;
  Prefix p;
  p.addr_ = addr;
  p.bits_ = bits;
  return p;
}

Prefix Prefix::masked() const {
  if (!valid()) return {};
  const auto in = addr_.bytes();
  std::array<uint8_t, 16> b{};
  int n = bits_;
  for (size_t i = 0; i < in.size(); ++i, n -= 8) {
    if (n >= 8) {
      b[i] = in[i];
    } else if (n > 0) {
      b[i] = static_cast<uint8_t>(in[i] & (0xff00u >> n));
    }
  }
  Prefix p;
  p.addr_ = addr_.is4() ? Addr::from4({b[0], b[1], b[2], b[3]}) : Addr::from16(b);
  p.bits_ = bits_;
  return p;
}

bool Prefix::overlaps(const Prefix& other) const {
  if (!valid() || !other.valid() || addr_.is4() != other.addr_.is4()) return false;
  return samePrefixBits(addr_.bytes(), other.addr_.bytes(), std::min(bits_, other.bits_));
}

bool Prefix::contains(const Addr& a) const {
  if (!valid() || !a.valid() || a.is4() != addr_.is4() || !a.zone().empty()) return false;
  return samePrefixBits(addr_.bytes(), a.bytes(), bits_);
}

void Prefix::appendText(std::string& out) const {
  if (!valid()) return;
  addr_.appendText(out);
  out.push_back('/');
  if (bits_ >= 100) out.push_back(static_cast<char>('0' + bits_ / 100));
  if (bits_ >= 10) out.push_back(static_cast<char>('0' + bits_ / 10 % 10));
  out.push_back(static_cast<char>('0' + bits_ % 10));
}

std::string Prefix::text() const {
  std::string s;
  appendText(s);
  return s;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  // Decimal, no sign, no leading zero; three digits are enough for 128.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (const char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    // At most three digits get here, so bits stays within 999 and cannot overflow; make refuses
    // what exceeds the family's length.
    bits = bits * 10 + (c - '0');
  }
  const auto addr = parseAddr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  return Prefix::make(*addr, bits);
}

}  // namespace qx::netip
