/*
 * Tests Validate by mutation: one builder makes a lease that passes, each table row alters it
 * through a small function, and the outcome is compared with the row's flag. Because the starting
 * lease is accepted, a refusal can come only from what the row changed. The rows include unusual
 * forms that are accepted as well as ones that are refused, so a change that makes the parsing
 * stricter or looser shows up here.
 */
#include "internal/connectprotocol/protocol/lease.h"

#include <gtest/gtest.h>

#include "internal/platform/base64/base64.h"

namespace qx::protocol {
namespace {

// A lease that satisfies every condition; each case changes one field.
Lease validLease() {
  Lease l;
  l.Device.ID = "dev-0001";
  l.Device.Address = "10.240.3.7";
  l.Device.Exchange = "10.240.0.1";
  // 32 bytes encode to 44 characters ending in a single '=', which is the character the case
  // without padding removes.
  l.GatewayKey = base64::encodeStd(std::string(32, 'g'));
  l.Endpoint = "203.0.113.10:20580";
  // A literal, not kAPIPort, so that a changed constant makes the test fail.
  l.APIPort = 9081;
  return l;
}

// Guards the baseline of the table below: if the unchanged lease were refused, the rows that
// expect a refusal would pass for the wrong reason.
TEST(LeaseTest, ValidLease) {
  EXPECT_TRUE(Validate(validLease()).ok());
  Lease noHash = validLease();
  noHash.SnapshotHash = "";  // not examined
  EXPECT_TRUE(Validate(noHash).ok());
}

// The huge port begins with the digits 20580, so it checks that portEquals does not stop at a
// match: the next zero makes 205800, after which the value is no longer extended and stays
// unequal. The negative port has the right digits and fails on its sign alone. Mapped addresses
// fail because parse4 takes only plain IPv4.
TEST(LeaseTest, Conditions) {
  struct Case {
    const char* name;
    // A plain function pointer will do because the lambdas capture nothing; one with captures
    // would not convert.
    void (*change)(Lease&);
    bool valid;
  } cases[] = {
      // Address and exchange.
      {"exchange next to the network address", [](Lease& l) { l.Device.Exchange = "10.240.0.2"; },
       false},
      {"exchange of another pool", [](Lease& l) { l.Device.Exchange = "172.30.0.1"; }, false},
      {"address equals exchange", [](Lease& l) { l.Device.Address = "10.240.0.1"; }, false},
      {"address is the network address", [](Lease& l) { l.Device.Address = "10.240.0.0"; }, true},
      {"address is the last address", [](Lease& l) { l.Device.Address = "10.240.255.255"; }, true},
      {"address in no pool", [](Lease& l) { l.Device.Address = "10.241.0.5"; }, false},
      {"second pool",
       [](Lease& l) {
         l.Device.Address = "172.30.9.9";
         l.Device.Exchange = "172.30.0.1";
       },
       true},
      {"third pool",
       [](Lease& l) {
         l.Device.Address = "192.168.255.254";
         l.Device.Exchange = "192.168.240.1";
       },
       true},
      {"mapped address", [](Lease& l) { l.Device.Address = "::ffff:10.240.3.7"; }, false},
      {"mapped exchange", [](Lease& l) { l.Device.Exchange = "::ffff:10.240.0.1"; }, false},
      {"address with leading zero", [](Lease& l) { l.Device.Address = "10.240.3.07"; }, false},
      {"address with zone", [](Lease& l) { l.Device.Address = "10.240.3.7%eth0"; }, false},
      {"empty address", [](Lease& l) { l.Device.Address = ""; }, false},
      {"empty exchange", [](Lease& l) { l.Device.Exchange = ""; }, false},
      {"address as prefix", [](Lease& l) { l.Device.Address = "10.240.3.7/32"; }, false},
      // Gateway key.
      {"gateway key of 31 bytes",
       [](Lease& l) { l.GatewayKey = base64::encodeStd(std::string(31, 'g')); }, false},
      {"gateway key of 33 bytes",
       [](Lease& l) { l.GatewayKey = base64::encodeStd(std::string(33, 'g')); }, false},
      {"gateway key without padding", [](Lease& l) { l.GatewayKey.pop_back(); }, false},
      {"gateway key with a line break", [](Lease& l) { l.GatewayKey.insert(8, "\n"); }, true},
      {"empty gateway key", [](Lease& l) { l.GatewayKey = ""; }, false},
      // Endpoint.
      {"port with plus sign", [](Lease& l) { l.Endpoint = "203.0.113.10:+20580"; }, true},
      {"port with leading zero", [](Lease& l) { l.Endpoint = "203.0.113.10:020580"; }, true},
      {"host in brackets", [](Lease& l) { l.Endpoint = "[203.0.113.10]:20580"; }, true},
      {"private host", [](Lease& l) { l.Endpoint = "10.0.0.1:20580"; }, true},
      {"other port", [](Lease& l) { l.Endpoint = "203.0.113.10:20581"; }, false},
      {"negative port", [](Lease& l) { l.Endpoint = "203.0.113.10:-20580"; }, false},
      {"huge port", [](Lease& l) { l.Endpoint = "203.0.113.10:205800000000000000000000"; }, false},
      {"sign only", [](Lease& l) { l.Endpoint = "203.0.113.10:+"; }, false},
      {"empty port", [](Lease& l) { l.Endpoint = "203.0.113.10:"; }, false},
      {"port with space", [](Lease& l) { l.Endpoint = "203.0.113.10: 20580"; }, false},
      {"no port", [](Lease& l) { l.Endpoint = "203.0.113.10"; }, false},
      {"loopback host", [](Lease& l) { l.Endpoint = "127.0.0.1:20580"; }, false},
      {"unspecified host", [](Lease& l) { l.Endpoint = "0.0.0.0:20580"; }, false},
      {"broadcast host", [](Lease& l) { l.Endpoint = "255.255.255.255:20580"; }, false},
      {"multicast host", [](Lease& l) { l.Endpoint = "224.0.0.1:20580"; }, false},
      {"link-local host", [](Lease& l) { l.Endpoint = "169.254.1.1:20580"; }, false},
      {"host name", [](Lease& l) { l.Endpoint = "gateway.example:20580"; }, false},
      {"IPv6 host", [](Lease& l) { l.Endpoint = "[2001:db8::1]:20580"; }, false},
      {"mapped host", [](Lease& l) { l.Endpoint = "[::ffff:203.0.113.10]:20580"; }, false},
      {"empty endpoint", [](Lease& l) { l.Endpoint = ""; }, false},
      // API port and revocation.
      {"api port 0", [](Lease& l) { l.APIPort = 0; }, false},
      {"api port 9080", [](Lease& l) { l.APIPort = 9080; }, false},
      {"revoked", [](Lease& l) { l.Device.Revoked = true; }, false},
  };
  for (const auto& c : cases) {
    // A fresh lease for each row keeps one change from carrying over into the next.
    Lease l = validLease();
    c.change(l);
    const Error err = Validate(l);
    if (c.valid) {
      EXPECT_TRUE(err.ok()) << c.name;
    } else {
      // The text is the same whichever condition failed, so the row's name is what identifies a
      // failing case.
      EXPECT_EQ(err.text(), "CONNECT_LEASE_INVALID") << c.name;
    }
  }
}

}  // namespace
}  // namespace qx::protocol
