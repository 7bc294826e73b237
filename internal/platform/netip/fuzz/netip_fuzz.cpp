// Parses arbitrary text as an IP address and as a prefix. What parses must
// print canonically and parse back to the same value; a zone-free address
// must hold the bytes the C library reads from the same text, and the C
// library must not read an address from text that we refuse. Prefixes must
// keep their laws: masking is idempotent and keeps the address inside,
// overlapping is symmetric.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/netip/addr.h"
#include "internal/platform/netip/prefix.h"

namespace {

namespace netip = qx::netip;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", "netip_fuzz", what);
  std::abort();
}

// The C library's reading of text as a zone-free address: family 4 or 6 and
// its bytes, or family 0.
struct Libc {
  int family = 0;
  unsigned char bytes[16] = {};
};

Libc libcParse(std::string_view text) {
  Libc r;
  if (text.find('\0') != std::string_view::npos) return r;  // C text ends there
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), r.bytes) == 1) {
    r.family = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), r.bytes) == 1) {
    r.family = 6;
  }
  return r;
}

void addr(std::string_view text) {
  const auto a = netip::parseAddr(text);
  const bool zoned = text.find('%') != std::string_view::npos;
  if (!zoned) {
    const Libc c = libcParse(text);
    check(a.has_value() == (c.family != 0),
          "we and the C library disagree on whether this is an address");
    if (a) {
      check(a->bitLen() == (c.family == 4 ? 32 : 128),
            "we and the C library disagree on the family");
      check(std::memcmp(a->bytes().data(), c.bytes, a->bytes().size()) == 0,
            "we and the C library read different bytes");
    }
  }
  if (!a) return;
  check(a->valid() && a->bytes().size() * 8 == static_cast<std::size_t>(a->bitLen()),
        "a parsed address is not valid");
  const std::string t = a->text();
  const auto back = netip::parseAddr(t);
  check(back && *back == *a && back->text() == t,
        "the address does not round-trip through its text");
  // next() steps by one within the family: the bytes grow, the zone stays.
  const netip::Addr n = a->next();
  if (n.valid()) {
    check(n.is4() == a->is4() && n.zone() == a->zone(), "next() changed the family or the zone");
    check(std::lexicographical_compare(a->bytes().begin(), a->bytes().end(), n.bytes().begin(),
                                       n.bytes().end()),
          "next() did not step up");
  }
  // An address is a prefix of its full length when it has no zone.
  const auto full = netip::Prefix::make(*a, a->bitLen());
  check(full.has_value() == a->zone().empty(),
        "a full-length prefix of the address made or refused wrongly");
  if (full)
    check(full->contains(*a) && full->masked() == *full,
          "a full-length prefix does not hold its address");
}

void prefix(std::string_view text) {
  const auto p = netip::parsePrefix(text);
  if (!p) return;
  check(p->valid() && p->addr().zone().empty(), "a parsed prefix is invalid or zoned");
  check(p->bits() >= 0 && p->bits() <= p->addr().bitLen(), "a prefix length out of range");
  const std::string t = p->text();
  const auto back = netip::parsePrefix(t);
  check(back && *back == *p && back->text() == t,
        "the prefix does not round-trip through its text");
  const netip::Prefix m = p->masked();
  check(m.bits() == p->bits() && m.masked() == m, "masking is not idempotent");
  check(m.contains(p->addr()) && p->contains(m.addr()),
        "the masked prefix and the prefix do not hold each other's address");
  check(p->overlaps(m) && m.overlaps(*p) && p->overlaps(*p),
        "overlapping is not reflexive or symmetric");
  // The masked prefix parses back from its own text too.
  const auto mb = netip::parsePrefix(m.text());
  check(mb && *mb == m, "the masked prefix does not round-trip through its text");
  // The prefix of length zero of the same family holds everything.
  const auto all = netip::Prefix::make(p->addr(), 0);
  check(all && all->contains(p->addr()) && all->overlaps(*p) && p->overlaps(*all),
        "the zero-length prefix does not hold everything of its family");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  addr(text);
  prefix(text);
  return 0;
}
