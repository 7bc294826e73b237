/*
 * Turns IP text into bytes in network order and back, and classifies or steps the stored bytes.
 * parseAddr chooses the family from the first separator it meets and hands the whole text to
 * parse4 or parse6; parse6 in turn uses parse4 for a dotted tail. Both parsers write into the
 * caller's buffer as they go, so its contents count only when they return true. appendText is the
 * reverse path and picks between the dotted, mapped and compressed forms.
 */
#include "internal/platform/netip/addr.h"

#include <algorithm>

namespace qx::netip {
namespace {

// Dotted decimal: four fields 0..255, no leading zeros, nothing else.
bool parse4(std::string_view s, uint8_t* out) {
  // digits counts within the current field, which tells an empty field from a field holding 0.
  int val = 0, digits = 0, field = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return false;  // "01", "00"
      val = val * 10 + (c - '0');
      // Tested after each digit, so val never passes 2559 and a long run of digits cannot overflow
      // it.
      if (val > 255) return false;
      ++digits;
    } else if (c == '.') {
      // Refusing a fourth dot also keeps the index into out at 2 or less here; the last field is
      // stored after the loop.
      if (digits == 0 || field == 3) return false;
      out[field++] = static_cast<uint8_t>(val);
      val = digits = 0;
    } else {
      return false;
    }
  }
  if (field != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, notes where "::" stood, and finally moves the bytes after it to the end.
// ip must come in zeroed, because a bare "::" returns without writing it. zone becomes a view into
// s.
bool parse6(std::string_view s, std::array<uint8_t, 16>& ip, std::string_view& zone) {
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return false;
  }
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;       // bytes filled so far
  // A leading "::" is taken here because the loop expects a group to start with a hex digit. A
  // single leading ":" is left for the loop, which refuses it as an empty group.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;  // "::"
  }
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hexValue(s[off]);
      if (h < 0) break;
      if (off == 4) return false;  // more than four hex digits in a group
      acc = (acc << 4) | static_cast<unsigned>(h);
    }
    if (off == 0) return false;  // empty group, as in ":::" or a trailing ":"
    // s has not advanced past the digits just scanned, so parse4 rereads them as its first decimal
    // field.
    if (off < s.size() && s[off] == '.') {
      // Embedded IPv4: only in the last 32 bits.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parse4(s, ip.data() + i)) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // The size test refuses a trailing single ":" and guarantees a character to look at after the
    // colon is removed.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text remains when sixteen bytes are full but more groups follow, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;  // too few groups
    // For "1::2:3", e is 2, i is 6 and n is 10: bytes 2..5 move to 12..15, then bytes 2..11 are
    // zeroed. Source and target can overlap, hence the copy from the back.
    const size_t n = 16 - i, e = static_cast<size_t>(ellipsis);
    std::copy_backward(ip.begin() + e, ip.begin() + i, ip.begin() + 16);
    std::fill(ip.begin() + e, ip.begin() + e + n, uint8_t{0});
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

void appendDecimal(std::string& out, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void appendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    appendDecimal(out, b[i]);
  }
}

void appendHexGroup(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    // The last digit is written even when zero, so a zero group gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

}  // namespace

Addr Addr::from4(const std::array<uint8_t, 4>& b) {
  Addr a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.family_ = 4;
  return a;
}

Addr Addr::from16(const std::array<uint8_t, 16>& b, std::string_view zone) {
  Addr a;
  a.b_ = b;
  a.family_ = 6;
  a.zone_ = zone;
  return a;
}

bool Addr::is4in6() const {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i] != 0) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

bool Addr::isGlobalUnicast() const {
  if (family_ == 4 || is4in6()) {
    const uint8_t* v = family_ == 4 ? b_.data() : b_.data() + 12;
    const bool zero = v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0;
    const bool broadcast = v[0] == 255 && v[1] == 255 && v[2] == 255 && v[3] == 255;
    return !zero && !broadcast && v[0] != 127 && (v[0] & 0xf0) != 0xe0 &&
           !(v[0] == 169 && v[1] == 254);
  }
  if (family_ != 6) return false;
  bool zeroHead = true;  // the first fifteen bytes are zero
  for (int i = 0; i < 15; ++i) zeroHead = zeroHead && b_[i] == 0;
  if (zeroHead && (b_[15] == 0 || b_[15] == 1)) return false;  // :: and ::1
  if (b_[0] == 0xff) return false;                             // ff00::/8
  if (b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80) return false;   // fe80::/10
  return true;
}

Addr Addr::next() const {
  if (!valid()) return {};
  Addr r = *this;
  for (int i = bitLen() / 8 - 1; i >= 0; --i)
    if (++r.b_[i] != 0) return r;
  return {};
}

void Addr::appendText(std::string& out) const {
  if (family_ == 4) {
    appendDotted(out, b_.data());
    return;
  }
  if (family_ != 6) return;
  if (is4in6()) {
    out.append("::ffff:");
    appendDotted(out, b_.data() + 12);
  } else {
    auto group = [&](int g) { return (unsigned{b_[2 * g]} << 8) | b_[2 * g + 1]; };
    // The longest run of at least two zero groups; the first one wins a tie.
    int zeroStart = -1, zeroLen = 1;
    for (int g = 0; g < 8;) {
      if (group(g) != 0) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && group(end) == 0) ++end;
      // With zeroLen starting at 1, the strict comparison both skips single zero groups and keeps
      // the first run on a tie.
      if (end - g > zeroLen) {
        zeroStart = g;
        zeroLen = end - g;
      }
      g = end;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == zeroStart) {
        out.append("::");
        g += zeroLen - 1;
        continue;
      }
      // The group after the run needs no colon, as "::" already ends in one. Without a run the sum
      // is 0, so the test changes nothing.
      if (g > 0 && g != zeroStart + zeroLen) out.push_back(':');
      appendHexGroup(out, group(g));
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out.append(zone_);
  }
}

std::string Addr::text() const {
  std::string s;
  appendText(s);
  return s;
}

std::optional<Addr> parseAddr(std::string_view text) {
  for (const char c : text) {
    if (c == '.') {
      std::array<uint8_t, 4> b;
      if (!parse4(text, b.data())) return std::nullopt;
      return Addr::from4(b);
    }
    if (c == ':') {
      // Zeroed because parse6 may succeed without writing it.
      std::array<uint8_t, 16> b{};
      std::string_view zone;
      if (!parse6(text, b, zone)) return std::nullopt;
      return Addr::from16(b, zone);
    }
    if (c == '%') return std::nullopt;  // a zone without an IPv6 address
  }
  return std::nullopt;
}

}  // namespace qx::netip
