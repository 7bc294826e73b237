// Addr: one IP address, IPv4 or IPv6 (the latter with an optional zone).
//
// Parsing is strict and allocation-free (a zone longer than the small-string
// buffer is the only exception): IPv4 is dotted decimal with exactly four
// fields of 0..255 and no leading zeros; IPv6 is the usual colon text with at
// most one "::", at most four hex digits per group (either case), optionally
// ending in dotted IPv4 in its last 32 bits, and optionally followed by
// "%zone" with a non-empty zone.
//
// The canonical text is dotted decimal for IPv4 and the RFC 5952 form for
// IPv6: lower-case hex without leading zeros, the longest run of two or more
// zero groups written "::" (the first such run on a tie), the zone after "%".
// An IPv4-mapped address stays IPv6 and is written "::ffff:a.b.c.d"; it never
// compares equal to the plain IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qx::netip {

class Addr {
 public:
  // The invalid address: no family, compares equal only to itself.
  Addr() = default;
  static Addr from4(const std::array<uint8_t, 4>& b);
  static Addr from16(const std::array<uint8_t, 16>& b, std::string_view zone = {});

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4in6() const;
  // 32 for IPv4, 128 for IPv6, 0 when invalid.
  int bitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  // Four bytes for IPv4, sixteen for IPv6, none when invalid (network order).
  std::span<const uint8_t> bytes() const { return {b_.data(), static_cast<size_t>(bitLen() / 8)}; }
  std::string_view zone() const { return zone_; }

  // Global unicast in the everyday sense: everything except the unspecified
  // and broadcast addresses, loopback, multicast and link-local unicast.
  // Private ranges (10/8, fc00::/7, ...) count. An IPv4-mapped address is
  // judged by the IPv4 address it carries.
  bool isGlobalUnicast() const;

  // The address one above this one in the same family (zone kept), or the
  // invalid address when this is the family's last address or invalid.
  Addr next() const;

  // Canonical text (see above); the invalid address writes nothing.
  void appendText(std::string& out) const;
  std::string text() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 uses the first four bytes; the rest stay zero
  uint8_t family_ = 0;           // 0 invalid, 4, 6
  std::string zone_;
};

// Parses IPv4 or IPv6 text as described above; nullopt when it is not one.
std::optional<Addr> parseAddr(std::string_view text);

}  // namespace qx::netip
