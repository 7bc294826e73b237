/*
 * Runs the quorix-device command line in-process through runAgent and checks its exit status, its
 * messages and what it leaves on disk. run captures both output streams in memory, and the Cli
 * fixture gives each test a fresh directory with its own state file path. The enrollment and
 * session tests put a TestHub in the hub's place: they script its answers and then look at the
 * requests it has seen. An Error converts to true on failure, so ASSERT_FALSE around a call means
 * that it must succeed.
 */
#include "cmd/quorix-device/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/deviceagent/flows.h"
#include "internal/deviceagent/state.h"
#include "internal/deviceagent/testing/test_hub.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/temp_dir.h"

namespace qx::agent {
namespace {

struct Result {
  int status = 0;
  std::string out, err;
};

// args go to runAgent unchanged, so each test passes its own --state.
Result run(const std::vector<std::string>& args) {
  char* outBuf = nullptr;
  char* errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  std::FILE* out = ::open_memstream(&outBuf, &outLen);
  std::FILE* err = ::open_memstream(&errBuf, &errLen);
  Result r;
  r.status = runAgent(args, out, err);
  // open_memstream brings the buffer and length up to date only on a flush or close, so both
  // streams are closed before they are read. The buffers then belong to the caller, hence the free
  // calls below.
  std::fclose(out);
  std::fclose(err);
  r.out.assign(outBuf, outLen);
  r.err.assign(errBuf, errLen);
  std::free(outBuf);
  std::free(errBuf);
  return r;
}

class Cli : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string p = dir_.file(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The chmod that follows sets the exact mode, whatever the umask.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

  // dir_ must stay declared before state_, whose initializer calls it.
  const ::qx::test::TempDir dir_{"quorix-device-cli"};
  const std::string state_ = dir_.file("state.json");
};

TEST_F(Cli, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The numeric cases sit just outside their ranges: 0 and 3601 for 1 to 3600, 119 for 0 to 118.
  // The files k and c do not exist, so the last case also needs --samples to be refused before
  // they are missed.
  const Case cases[] = {
      {{}, "no command"},
      {{"fly"}, "unknown command fly"},
      {{"restore", "--code", "x"}, "has no option --code"},
      {{"enroll", "--hub"}, "needs a value"},
      {{"--hub", "http://127.0.0.1:1", "restore"}, "unknown option --hub before the command"},
      {{"show", "extra"}, "unexpected argument extra"},
      {{"show", "--json=maybe"}, "option --json takes no value but true or false"},
      {{"--timeout", "0", "show"}, "--timeout must be a whole number from 1 to 3600"},
      {{"show", "-timeout=3601"}, "--timeout must be a whole number from 1 to 3600"},
      {{"enroll", "--hub", "http://127.0.0.1:1", "--name", "n"}, "either --code or --code-file"},
      {{"enroll", "--hub=https://127.0.0.1:1", "--name", "n", "--code", "c"},
       "must begin with http://"},
      {{"load", "--hub", "http://127.0.0.1:1", "--gateway-key-file", "k", "--codes", "c",
        "--devices", "5", "--samples", "119"},
       "--samples must be a whole number from 0 to 118"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // --state comes first in each case, so the empty case is a line with an option but no command.
    std::vector<std::string> args = {"--state", state_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: quorix-device"), std::string::npos);
  }
  // Asking for help is no error: status 0, and the text goes to out rather than err.
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--gateway-key-file"), std::string::npos);
}

TEST_F(Cli, FailuresAreOneLineOrJSON) {
  Result r = run({"--state", state_, "show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quorix-device: show: no state file at " + state_ +
                       "; enroll the device first (quorix-device enroll)\n");

  r = run({"--state", state_, "--json", "show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.empty());
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(r.out.rfind("{\"error\":{\"message\":\"no state file at ", 0), 0u) << r.out;

  // The options for every command may follow the command too.
  r = run({"show", "-json", "--state=" + state_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(r.out.rfind("{\"error\":{\"message\":\"no state file at " + state_, 0), 0u) << r.out;
}

// A refused enrollment leaves the keys and the request id behind, so the
// retry is the same enrollment: the registry recognises it if its first
// answer was lost on the way.
TEST_F(Cli, RefusedEnrollmentKeepsKeysForTheRetry) {
  testing::TestHub hub;
  // The same refusal answers both attempts below.
  hub.on("/bootstrap/enroll", 400, "{\"error\":{\"code\":\"CONNECT_ENROLLMENT_CODE_USED\"}}\n");
  const std::string snap = file("snap.json", R"({"addresses":["192.168.1.10/24"]})");
  const std::vector<std::string> args = {
      "--state", state_, "enroll",     "--hub", hub.url(), "--code", std::string(40, 'c'),
      "--name",  "rig",  "--snapshot", snap};
  Result r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("quorix-device: enroll refused: CONNECT_ENROLLMENT_CODE_USED: ", 0), 0u)
      << r.err;
  // The state is on disk although the hub refused; without a lease it is not yet an enrolled
  // device.
  State first;
  ASSERT_FALSE(loadState(state_, first));
  EXPECT_FALSE(first.Lease);

  r = run(args);
  EXPECT_EQ(r.status, 1);
  const auto seen = hub.seen();
  // An assertion rather than an expectation, because seen[0] and seen[1] are indexed next.
  ASSERT_EQ(seen.size(), 2u);
  protocol::Enrollment a, b;
  ASSERT_FALSE(json::decode(seen[0].body, a, json::Mode::Strict));
  ASSERT_FALSE(json::decode(seen[1].body, b, json::Mode::Strict));
  EXPECT_EQ(a.RequestID, b.RequestID);
  EXPECT_EQ(a.PublicKey, b.PublicKey);
  EXPECT_EQ(a.DeviceID, first.DeviceID);
}

TEST_F(Cli, GatewayKeyFileMustBeOwnerOnly) {
  testing::TestHub hub;
  State s;
  ASSERT_FALSE(newDeviceState("", "rig", hub.url(), s));
  // With a lease in the state, the mode of the key file is what is left to refuse.
  s.Lease.emplace().Device.Address = "10.240.0.2";
  ASSERT_FALSE(saveState(state_, s));
  const std::string open = file("gw.key", "secret\n", 0644);
  const Result r = run({"--state", state_, "session", "--gateway-key-file", open});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("chmod 600 " + open), std::string::npos) << r.err;
  // The refusal must come before any request reaches the hub.
  EXPECT_TRUE(hub.seen().empty());
}

}  // namespace
}  // namespace qx::agent
