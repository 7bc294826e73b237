/*
 * Runs the administration commands in-process through runAdmin and checks exit status, output and
 * error text against a database file in a temporary directory. The fixture's enroll makes a code
 * through the command line, then opens the store directly to enroll a device and give it three
 * samples, so that the tests have rows to list, revoke and show. State passes from one step to the
 * next through the database file, since a command here is given nothing but its arguments.
 */
#include "cmd/quorix-registry/admin.h"

#include <gtest/gtest.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/json/json.h"
#include "internal/registry/store.h"
#include "internal/registry/testing/support.h"

namespace qx::registry {
namespace {

struct AdminRun {
  int status;
  std::string out, err;
};

// Each call starts from a fresh AdminRun, so text from an earlier command can't satisfy a later
// check.
AdminRun admin(const std::vector<std::string>& args) {
  AdminRun r;
  r.status = runAdmin(args, r.out, r.err);
  return r;
}

// The part of the "code create -json" output that the tests read; Code is what enroll hands to the
// store.
struct CodeJSON {
  std::string Code;
  Time Expires;
  std::string SiteID;
};

}  // namespace
}  // namespace qx::registry

// A specialization has to stand in a namespace that encloses qx::json, so the file's own
// namespaces close before it and open again after. It must also come before the first decode of a
// CodeJSON.
template <>
struct qx::json::Fields<qx::registry::CodeJSON> {
  using R = qx::registry::CodeJSON;
  static constexpr auto list = std::tuple{field("code", &R::Code), field("expires", &R::Expires),
                                          field("site_id", &R::SiteID)};
};

namespace qx::registry {
namespace {

class AdminTest : public ::testing::Test {
 protected:
  // One path for a whole test. GoogleTest builds a new fixture for each test, so each starts with
  // a TempDir of its own.
  std::string db() const { return dir_.file("r.db"); }

  // Enrolls id with a code made by "code create -json"; name as given.
  void enroll(const std::string& id, const std::string& name) {
    // The ASSERT macros need a function returning void, and a failed one leaves enroll only, not
    // the test that called it.
    const AdminRun made = admin({"code", "create", "-db", db(), "-json", "-site-id", "s-9"});
    ASSERT_EQ(made.status, 0) << made.err;
    CodeJSON c;
    ASSERT_TRUE(json::decode(made.out, c, json::Mode::Lenient).ok()) << made.out;
    EXPECT_EQ(c.SiteID, "s-9");
    StoreOptions o;
    o.path = db();
    // The store closes when enroll returns, before the test runs its next command on the same
    // file.
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::open(std::move(o), store).ok());
    EnrollInput in;
    in.Code = c.Code;
    in.DeviceID = id;
    in.RequestID = "r-" + id;
    in.Name = name;
    // 32 bytes give a key of 44 base64 characters. Devices enrolled here share these keys and
    // differ in id, request id, name and code.
    in.PublicKey = in.AWGPublicKey = base64::encodeStd(std::string(32, 'k'));
    in.Pools = {0};
    protocol::Device d;
    ASSERT_TRUE(store->enroll(in, d).ok());
    protocol::Telemetry t;
    protocol::Acknowledgement ack;
    // Sample ids count on across devices while sequences start again at 1: with dev-b enrolled
    // first, dev-a's three samples get the ids 4 to 6.
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      t.Sequence = seq;
      ASSERT_TRUE(store->sample(id, t, ack).ok());
    }
  }

  TempDir dir_;
};

TEST_F(AdminTest, CodeCreatePrintsTheCodeOnce) {
  const AdminRun r = admin({"code", "create", "-db", db(), "-ttl", "2h", "-site-name", "North"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("code        ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Twelve is the length of the label with its padding. A code of any other length would put
  // something else than the line end at the 44th place.
  EXPECT_EQ(r.out.substr(at + 12, 44).back(), '\n');  // 43 characters, then the line ends
  EXPECT_NE(r.out.find("North"), std::string::npos);
  EXPECT_EQ(admin({"code", "create", "-db", db(), "-ttl", "soon"}).status, 1);
}

TEST_F(AdminTest, ListRevokeAndShowSamples) {
  enroll("dev-b", "plain");
  enroll("dev-a", "evil\x1b[2Jname");

  AdminRun r = admin({"devices", "list", "-db", db()});
  ASSERT_EQ(r.status, 0) << r.err;
  // dev-b was enrolled first, so a listing in order of enrollment would fail here.
  EXPECT_LT(r.out.find("dev-a"), r.out.find("dev-b"));
  EXPECT_NE(r.out.find("evil?[2Jname"), std::string::npos)
      << r.out;  // no escape reaches the terminal
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  r = admin({"devices", "list", "-db", db(), "-json"});
  ASSERT_EQ(r.status, 0);
  std::vector<protocol::Device> listed;
  ASSERT_TRUE(json::decode(r.out, listed, json::Mode::Strict).ok()) << r.out;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "evil\x1b[2Jname");  // JSON keeps the exact text

  r = admin({"device", "revoke", "dev-b", "-db", db(), "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  protocol::Device revoked;
  ASSERT_TRUE(json::decode(r.out, revoked, json::Mode::Strict).ok()) << r.out;
  EXPECT_TRUE(revoked.Revoked);
  // A new run reads the device again, which shows that the revocation was stored and not just
  // printed.
  r = admin({"devices", "list", "-db", db()});
  EXPECT_NE(r.out.find("revoked"), std::string::npos) << r.out;

  r = admin({"samples", "show", "dev-a", "-db", db(), "-n", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // heading and two rows
  r = admin({"samples", "show", "dev-a", "-db", db(), "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind from position 0 makes this a test of the beginning: the newest sample comes first, id 6
  // with sequence 3.
  EXPECT_EQ(r.out.rfind("[{\"id\":6,\"sequence\":3,\"received\":", 0), 0u) << r.out;
  // enroll sets nothing but the sequence, so the time prints as the zero time of year 1 and the
  // absent miners as null, not as an empty array.
  EXPECT_NE(r.out.find(R"("sample":{"sequence":3,"at":"0001-01-01T00:00:00Z","miners":null}})"),
            std::string::npos)
      << r.out;
}

TEST_F(AdminTest, FailuresAndUsage) {
  enroll("dev-a", "a");
  // Status 2 is for a command line that is refused as such, 1 for a command that was understood
  // but failed. A bad value of -n or -since counts as 1, a bad log option as 2.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"device", "revoke", "nobody", "-db", db()}, 1, "no such device: nobody"},
      {{"samples", "show", "nobody", "-db", db()}, 1, "no such device: nobody"},
      {{"samples", "show", "dev-a", "-db", db(), "-n", "0"}, 1, "invalid -n"},
      {{"devices", "list", "-db", dir_.file("missing.db")}, 1, "no database at"},
      {{"devices", "list"}, 2, "-db is required"},
      {{"devices", "list", "-db", db(), "extra"}, 2, "takes no arguments"},
      {{"device", "revoke", "-db", db()}, 2, "takes one device id"},
      {{"devices", "list", "-db", db(), "-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"devices", "remove", "-db", db()}, 2, "usage:"},
      {{}, 2, "usage:"},
      {{"status", "-db", db(), "extra"}, 2, "status takes no arguments"},
      {{"status", "-db", dir_.file("missing.db")}, 1, "no database at"},
      {{"backup", "-db", db()}, 2, "backup takes one file"},
      {{"backup", "-db", dir_.file("missing.db"), dir_.file("copy.db")}, 1, "no database at"},
      {{"audit", "list", "-db", db(), "-since", "-1h"}, 1, "invalid -since \"-1h\""},
      {{"audit", "list", "-db", db(), "-log-format", "xml"}, 2, "invalid -log-format \"xml\""},
      {{"code", "create", "-db", db(), "-log-level", "loud"}, 2, "invalid -log-level \"loud\""},
  };
  for (const auto& c : cases) {
    const AdminRun r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // SQLite by default creates a database that isn't there, so a mistyped path must be refused
  // before that happens. The failed backup must leave no target file either.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing.db")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("copy.db")));
}

}  // namespace
}  // namespace qx::registry
