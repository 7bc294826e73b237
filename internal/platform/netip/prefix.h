// Prefix: an IP address and a prefix length, "addr/len".
//
// Text form: the address text of parseAddr without a zone, a "/", and the
// length in decimal without sign or leading zeros ("0" itself is allowed), at
// most 32 for IPv4 and 128 for IPv6. The split is at the last "/". Bits of the
// address beyond the length may be set; masked() clears them. An IPv4-mapped
// address is IPv6, so "::ffff:10.0.0.0/104" is an IPv6 prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/netip/addr.h"

namespace qx::netip {

class Prefix {
 public:
  // The invalid prefix.
  Prefix() = default;
  // nullopt unless addr is valid, has no zone and 0 <= bits <= its bit length.
  static std::optional<Prefix> make(const Addr& addr, int bits);

  bool valid() const { return addr_.valid(); }
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }

  // The same prefix with every address bit beyond the length cleared.
  Prefix masked() const;
  // Same family and the addresses agree in the first min(bits) bits. Prefixes
  // of different families never overlap; length 0 overlaps its whole family.
  bool overlaps(const Prefix& other) const;
  // a is of the same family, has no zone and agrees in the first bits() bits.
  bool contains(const Addr& a) const;

  void appendText(std::string& out) const;
  std::string text() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = 0;
};

std::optional<Prefix> parsePrefix(std::string_view text);

}  // namespace qx::netip
