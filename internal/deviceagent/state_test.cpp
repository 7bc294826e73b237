/*
 * Tests that a saved state loads back unchanged, that a save restores the owner-only mode, and
 * that exposed, damaged, missing or linked files are refused with a telling message. The fixture
 * gives each test its own directory and a path where nothing exists yet, with helpers that build a
 * valid State or put chosen text and mode at that path. The last two tests cover tunnel keys: one
 * against a published vector, one on freshly generated pairs.
 */
#include "internal/deviceagent/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/deviceagent/flows.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/testing/temp_dir.h"

namespace qx::agent {
namespace {

namespace fs = std::filesystem;

class StateFile : public ::testing::Test {
 protected:
  State fresh() {
    State s;
    // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and so cannot be
    // used in a function that returns a State.
    EXPECT_FALSE(newDeviceState("", "rig 1", "http://127.0.0.1:9081", s));
    return s;
  }
  // The mode is set after the write, so neither the umask nor the mode of an earlier file at the
  // path affects the case.
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }

  // Must stay declared before path_, which is built from it during member initialization.
  const ::qx::test::TempDir dir_{"quorix-device-state"};
  const std::string path_ = dir_.file("state.json");
};

TEST_F(StateFile, RoundTripKeepsEverythingOwnerOnly) {
  State s = fresh();
  protocol::Lease lease;
  lease.Device.ID = s.DeviceID;
  lease.Device.Address = "10.240.0.2";
  lease.Endpoint = "203.0.113.10:20580";
  lease.APIPort = 9081;
  s.Lease = lease;
  s.Session = protocol::Session{"tok", Time::fromUnix(1700000000, 5)};
  s.Sequence = 41;
  s.SnapshotHash = std::string(64, 'a');

  const mode_t old = ::umask(0);  // the mode must not depend on the umask
  // The result is asserted only after the umask is restored: a failed ASSERT leaves the test at
  // once and would keep umask 0 for later tests.
  const Error err = saveState(path_, s);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  State back;
  ASSERT_FALSE(loadState(path_, back));
  EXPECT_EQ(back.DeviceID, s.DeviceID);
  EXPECT_EQ(back.SigningKey, s.SigningKey);
  EXPECT_EQ(back.TunnelPrivateKey, s.TunnelPrivateKey);
  EXPECT_EQ(back.Lease, s.Lease);
  EXPECT_EQ(back.Session, s.Session);
  EXPECT_EQ(back.Sequence, 41u);
  EXPECT_EQ(back.SnapshotHash, s.SnapshotHash);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(StateFile, SaveReplacesAndKeepsOwnerOnlyMode) {
  State s = fresh();
  ASSERT_FALSE(saveState(path_, s));
  ::chmod(path_.c_str(), 0644);  // loosened by someone; the next save tightens it
  s.Sequence = 7;
  ASSERT_FALSE(saveState(path_, s));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The save renames a new file into place instead of writing into the loosened one, so 0644 does
  // not carry over. The load below depends on this too, since it refuses 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  State back;
  ASSERT_FALSE(loadState(path_, back));
  EXPECT_EQ(back.Sequence, 7u);
}

TEST_F(StateFile, RefusesUnsafeOrDamagedFiles) {
  State good = fresh();
  ASSERT_FALSE(saveState(path_, good));
  std::string text;
  {
    std::ifstream in(path_);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A public key that does not belong to the stored private key.
  State other = fresh();
  // Only the public key changes, and it is taken from another valid state, so the refusal must
  // come from comparing it with the private key.
  std::string swapped = text;
  swapped.replace(swapped.find(good.PublicKey), good.PublicKey.size(), other.PublicKey);

  struct Case {
    std::string name, text;
    mode_t mode;
    std::string want;  // part of the error text
  };
  // The first two cases keep the good text, so the mode alone causes the refusal: 0640 & 077 is
  // 040, and 0604 & 077 is 004. The others use 0600 to get past the mode check and reach the
  // decoders.
  const Case cases[] = {
      {"group readable", text, 0640, "chmod 600"},
      {"world readable", text, 0604, "chmod 600"},
      {"not JSON", "{", 0600, "damaged"},
      {"unknown member", "{\"hub\":\"x\",\"colour\":1}", 0600, "damaged"},
      {"foreign public key", swapped, 0600, "does not belong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text, c.mode);
    State s;
    const Error err = loadState(path_, s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
  }
}

TEST_F(StateFile, RefusesMissingFileAndLinks) {
  State s;
  Error err = loadState(path_, s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("enroll"), std::string::npos) << err.text();

  // The link's target is a valid owner-only state, which leaves the link itself as the only reason
  // to refuse.
  ASSERT_FALSE(saveState(dir_.file("real.json"), fresh()));
  fs::create_symlink(dir_.file("real.json"), path_);
  err = loadState(path_, s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("symbolic link"), std::string::npos) << err.text();
}

TEST(TunnelKey, MatchesTheX25519TestVector) {
  // RFC 7748, section 6.1: Alice's key pair.
  const std::string priv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  // A fixed expected value shows that the derivation follows the standard, which comparing
  // generated keys with each other could not.
  const std::string pub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  std::array<uint8_t, kTunnelKeySize> raw;
  ASSERT_TRUE(base64::decodeStdExact(priv, raw));
  TunnelKey k;
  ASSERT_FALSE(tunnelKeyFromPrivate(raw, k));
  EXPECT_EQ(base64::encodeStd(k.publicKey), pub);
}

TEST(TunnelKey, GeneratedKeysAreClampedAndDistinct) {
  TunnelKey a, b;
  ASSERT_FALSE(generateTunnelKey(a));
  ASSERT_FALSE(generateTunnelKey(b));
  EXPECT_NE(a.publicKey, b.publicKey);
  // X25519 clamping clears the low three bits of the first byte; in the last byte it clears the
  // top bit and sets the next, so masking with 0xc0 must leave 0x40.
  EXPECT_EQ(a.privateKey[0] & 7, 0);
  EXPECT_EQ(a.privateKey[31] & 0xc0, 0x40);
}

}  // namespace
}  // namespace qx::agent
