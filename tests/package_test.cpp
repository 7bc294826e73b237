// The .deb packages as an operator gets them, built by cpack into
// QX_PACKAGE_DIR by the CTest fixture "packages": what each holds, lintian's
// verdict, systemd's rating of the units, and the programs run from the
// unpacked packages (dpkg-deb -x into a temporary root) as their units would
// run them, end to end with the agent. Each tool is a real program found on
// PATH; a missing one fails the test with the Debian package that brings it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "internal/deviceagent/miners.h"
#include "internal/platform/core/time.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/child_process.h"
#include "internal/platform/testing/temp_dir.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;

const std::string kPackageDir = QX_PACKAGE_DIR;
// Generous bound on every wait; reached only when something hangs.
constexpr auto kHang = 120s;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// Every occurrence of from in text replaced by to.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs program with args to its end.
Ran runToEnd(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess p(program, args);
  Ran r;
  r.status = p.wait(kHang);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// Runs a tool found on PATH to its end; a missing tool fails the test,
// naming the Debian package that brings it.
Ran tool(const std::string& name, const std::vector<std::string>& args, const char* package) {
  const std::string path = test::programOnPath(name);
  if (path.empty()) {
    ADD_FAILURE() << name << " is not on PATH: install Debian's " << package
                  << " package (./dev installs it)";
    return {};
  }
  return runToEnd(path, args);
}

// Runs a program of the unpacked root (argv[0]) to its end.
Ran runProgram(const std::vector<std::string>& argv) {
  return runToEnd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// The .deb of package in kPackageDir ("" when cpack made none).
std::string debOf(const std::string& package) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kPackageDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(package + "_") && name.ends_with(".deb")) return e.path().string();
  }
  return "";
}

struct PackageFacts {
  const char* name;
  const char* config;    // its example configuration under /etc/quorix
  fs::perms configMode;  // what the package gives it (the postinst then sets the group)
  const char* option;    // a word of its -h that its man page must hold
};
const PackageFacts kPackages[] = {
    {"quorix-connect-hub", "hub.json", fs::perms(0640), "\\-device\\-config"},
    {"quorix-registry", "registry.env", fs::perms(0644), "\\-sample\\-max\\-age"},
    {"quorix-device", "device.env", fs::perms(0644), "\\-\\-gateway\\-key\\-file"},
};

// The three packages unpacked into one temporary root, as dpkg would place
// them on a machine.
class Unpacked : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_);
    for (const auto& p : kPackages) {
      const std::string deb = debOf(p.name);
      ASSERT_NE(deb, "") << "no package " << p.name << " in " << kPackageDir;
      const Ran r = tool("dpkg-deb", {"-x", deb, root_}, "dpkg");
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      dir_.keep();
      std::fprintf(stderr, "files kept in %s\n", dir_.path().c_str());
    }
  }

  // The path of an absolute path of the installed system inside the root.
  std::string at(const std::string& path) const { return root_ + path; }

  test::TempDir dir_{"quorix-package"};
  const std::string root_ = dir_.file("root");
};

TEST_F(Unpacked, EachPackageHoldsItsProgramManPageUnitAndConfiguration) {
  for (const auto& p : kPackages) {
    SCOPED_TRACE(p.name);
    const std::string name = p.name;
    const std::string deb = debOf(name);
    EXPECT_EQ(::access(at("/usr/bin/" + name).c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_regular_file(at("/usr/lib/systemd/system/" + name + ".service")));
    EXPECT_NE(slurp(at("/usr/lib/sysusers.d/" + name + ".conf")).find("\nu quorix "),
              std::string::npos);
    for (const char* doc : {"copyright", "changelog.gz"})
      EXPECT_TRUE(fs::is_regular_file(at("/usr/share/doc/" + name + "/" + doc))) << doc;
    if (name == "quorix-registry") {
      for (const char* rules : {"quorix-registry-alerts.yml", "quorix-registry-alerts_test.yml"})
        EXPECT_TRUE(fs::is_regular_file(at("/usr/share/doc/" + name + "/examples/" + rules)))
            << rules;
    }

    // The man page: help2man's output of the program's -h, gzipped.
    const Ran man = tool("gzip", {"-dc", at("/usr/share/man/man1/" + name + ".1.gz")}, "gzip");
    ASSERT_EQ(man.status, 0) << man.err;
    EXPECT_NE(man.out.find(".SH NAME\n" + name + " \\- "), std::string::npos) << man.out;
    EXPECT_NE(man.out.find(p.option), std::string::npos) << man.out;

    // The example configuration is a conffile, kept across upgrades.
    const std::string config = "/etc/quorix/" + std::string(p.config);
    EXPECT_EQ(fs::status(at(config)).permissions() & fs::perms::all, p.configMode);
    Ran r = tool("dpkg-deb", {"--info", deb, "conffiles"}, "dpkg");
    EXPECT_EQ(r.out, config + "\n") << r.err;

    // Shared-library dependencies computed from the program, beside the
    // systemd that the postinst's systemd-sysusers needs.
    r = tool("dpkg-deb", {"--field", deb, "Depends"}, "dpkg");
    EXPECT_EQ(r.out.rfind("systemd, ", 0), 0u) << r.out;
    for (const char* lib : {"libc6 (>= ", "libssl3 (>= ", "libstdc++6 (>= "})
      EXPECT_NE(r.out.find(lib), std::string::npos) << lib << " in " << r.out;
  }
}

// lintian, Debian's package checker, finds no error and no warning in the
// three packages (an override in the package says why for each one left).
TEST(Packages, LintianFindsNoErrorOrWarning) {
  std::vector<std::string> args = {"--fail-on", "error,warning", "--tag-display-limit", "0",
                                   "--display-info"};
  for (const auto& p : kPackages) {
    const std::string deb = debOf(p.name);
    ASSERT_NE(deb, "") << "no package " << p.name << " in " << kPackageDir;
    args.push_back(deb);
  }
  const Ran r = tool("lintian", args, "lintian");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The settings of a unit file that say how systemd starts its program.
struct Unit {
  std::vector<std::string> execStart;                      // its words
  std::vector<std::pair<std::string, std::string>> creds;  // LoadCredential=name:path
  std::vector<std::string> environmentFiles, environment;  // NAME=value for the latter
  std::string stateDirectory;
};

Unit readUnit(const std::string& text) {
  Unit u;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ExecStart") {
      std::istringstream words(value);
      for (std::string w; words >> w;) u.execStart.push_back(w);
    } else if (key == "LoadCredential") {
      const auto colon = value.find(':');
      u.creds.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (key == "EnvironmentFile") {
      u.environmentFiles.push_back(value);
    } else if (key == "Environment") {
      u.environment.push_back(value);
    } else if (key == "StateDirectory") {
      u.stateDirectory = value;
    }
  }
  return u;
}

// The exposure that "systemd-analyze security" rates a unit with, from its
// last line ("→ Overall exposure level for NAME: 1.1 OK"); -1 when absent.
double exposureOf(const std::string& out) {
  const auto at = out.find("Overall exposure level for ");
  if (at == std::string::npos) return -1;
  const auto colon = out.find(": ", at);
  return colon == std::string::npos ? -1 : std::atof(out.c_str() + colon + 2);
}

// Each unit, as packaged, is rated 1.2 or lower by systemd's own
// assessment of its sandboxing (0 is fully locked down, 10 not at all).
TEST_F(Unpacked, SystemdRatesEachServiceAtMostOnePointTwo) {
  for (const auto& p : kPackages) {
    const std::string unit = at("/usr/lib/systemd/system/" + std::string(p.name) + ".service");
    const Ran r =
        tool("systemd-analyze", {"security", "--offline=true", "--threshold=12", unit}, "systemd");
    const double exposure = exposureOf(r.out);
    std::printf("%s: exposure %.1f\n", p.name, exposure);
    EXPECT_GE(exposure, 0) << p.name << ": " << r.out << r.err;
    EXPECT_LE(exposure, 1.2) << p.name << ": " << r.out;
    EXPECT_EQ(r.status, 0) << p.name << ": " << r.out << r.err;
  }
}

// The programs of the unpacked packages, each started with its unit's
// command line as systemd would expand it (the options from its
// EnvironmentFile, %d its credentials folder, %S the state root), with the
// packaged configuration and the edits an operator makes to it: the keys put
// in /etc/quorix, the gateway's endpoint and key filled in. The installed
// system's paths are taken inside the root, and the packaged addresses are
// moved to free loopback ports.
class Installed : public Unpacked {
 protected:
  void SetUp() override {
    Unpacked::SetUp();
    if (HasFatalFailure()) return;
    for (const char* packaged : {"127.0.0.1:9080", "127.0.0.1:9081", "127.0.0.1:9090"})
      addresses_[packaged] = "127.0.0.1:" + std::to_string(http::test::freePort());
    // What the operator writes before starting anything.
    writeFile(at("/etc/quorix/registry.key"), "registry-key-0123456789abcdef0123456789\n",
              fs::perms(0640));
    writeFile(at("/etc/quorix/gateway.key"), "gateway-key-0123456789abcdef\n", fs::perms(0640));
  }

  // Moves the packaged addresses in text to the test's.
  std::string moved(std::string text) const {
    for (const auto& [packaged, ours] : addresses_) text = replaceAll(text, packaged, ours);
    return text;
  }

  // The command line of the unit of package as systemd would run it, its
  // credentials copied into its own folder (owner-only, as systemd makes
  // them) and its state folder made.
  std::vector<std::string> commandOf(const std::string& package) {
    const std::string name = package + ".service";
    const Unit u = readUnit(slurp(at("/usr/lib/systemd/system/" + name)));
    const std::string creds = credentials(name);
    fs::create_directories(creds);
    for (const auto& [cred, path] : u.creds) {
      fs::remove(creds + "/" + cred);
      fs::copy_file(at(path), creds + "/" + cred);
      fs::permissions(creds + "/" + cred, fs::perms(0400));
    }
    if (!u.stateDirectory.empty()) {
      fs::create_directories(at("/var/lib/" + u.stateDirectory));
      fs::permissions(at("/var/lib/" + u.stateDirectory), fs::perms(0700));
    }
    std::map<std::string, std::string> env;
    auto assign = [&env](const std::string& line) {
      const auto eq = line.find('=');
      if (!line.empty() && line[0] != '#' && eq != std::string::npos)
        env[line.substr(0, eq)] = line.substr(eq + 1);
    };
    for (const auto& file : u.environmentFiles) {
      std::istringstream lines(slurp(at(file)));
      for (std::string line; std::getline(lines, line);) assign(line);
    }
    for (const auto& e : u.environment) assign(e);
    std::vector<std::string> argv;
    auto add = [&](std::string w) {
      w = replaceAll(replaceAll(w, "%d", creds), "%S", at("/var/lib"));
      for (const char* system : {"/usr/", "/etc/", "/var/"})
        if (w.starts_with(system)) w = at(w);
      argv.push_back(moved(w));
    };
    for (const auto& w : u.execStart) {
      if (!w.starts_with("$")) {
        add(w);
        continue;
      }
      std::istringstream words(env[w.substr(1)]);
      for (std::string word; words >> word;) add(word);
    }
    // The program's environment: this test process's, which starts it.
    for (const auto& [key, value] : env)
      ::setenv(key.c_str(), replaceAll(value, "%S", at("/var/lib")).c_str(), 1);
    return argv;
  }

  // Where systemd puts the credentials of unit (its %d).
  std::string credentials(const std::string& unit) const {
    return dir_.file("credentials") + "/" + unit;
  }

  static std::string valueAfter(const std::vector<std::string>& argv, const std::string& option) {
    const auto it = std::find(argv.begin(), argv.end(), option);
    return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
  }

  std::map<std::string, std::string> addresses_;
};

// The operator's edits to the packaged hub.json: the gateway's endpoint and
// key filled in. The key files it names are where systemd puts the unit's
// credentials, here under credentialsRoot.
std::string operatorsHubConfig(std::string text, const std::string& credentialsRoot) {
  text = replaceAll(text, "\"gateway_endpoint\": \"\"",
                    "\"gateway_endpoint\": \"203.0.113.10:20580\"");
  text = replaceAll(text, "\"gateway_public_key\": \"\"",
                    "\"gateway_public_key\": \"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\"");
  text = replaceAll(text, "/run/credentials/", credentialsRoot + "/");
  return text;
}

TEST_F(Installed, TheProgramsServeADeviceAsTheirUnitsRunThem) {
  // The registry, as quorix-registry.service starts it.
  const std::vector<std::string> registryCommand = commandOf("quorix-registry");
  const std::string db = valueAfter(registryCommand, "-db");
  ASSERT_EQ(db.rfind(at("/var/lib/quorix-registry/"), 0), 0u) << db;
  ChildProcess registry(
      registryCommand.front(),
      std::vector<std::string>(registryCommand.begin() + 1, registryCommand.end()));
  ASSERT_NE(registry.awaitErrLine("event=listening", kHang), "") << registry.err();

  // The hub, as quorix-connect-hub.service starts it, on the edited hub.json.
  const std::vector<std::string> hubCommand = commandOf("quorix-connect-hub");
  const std::string config = valueAfter(hubCommand, "-device-config");
  ASSERT_EQ(config, at("/etc/quorix/hub.json"));
  writeFile(config, moved(operatorsHubConfig(slurp(config), dir_.file("credentials"))),
            fs::perms(0640));
  ChildProcess hub(hubCommand.front(),
                   std::vector<std::string>(hubCommand.begin() + 1, hubCommand.end()));
  for (const char* packaged : {"127.0.0.1:9080", "127.0.0.1:9081"}) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!http::test::Client(addresses_[packaged]).connected()) {
      ASSERT_TRUE(hub.running()) << "the hub ended: " << hub.err();
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the hub does not listen on " << packaged;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The operator enrols the device as the unit's comment says, with a code
  // from the registry's administration command.
  const std::string bin = at("/usr/bin/");
  Ran r = runProgram({bin + "quorix-registry", "code", "create", "-db", db, "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto codeAt = r.out.find("\"code\":\"");
  ASSERT_NE(codeAt, std::string::npos) << r.out;
  const std::string code = r.out.substr(codeAt + 8, r.out.find('"', codeAt + 8) - codeAt - 8);
  writeFile(dir_.file("code.txt"), code + "\n", fs::perms(0600));
  writeFile(dir_.file("snapshot.json"),
            R"({"addresses":["192.168.1.10/24"],"routes":[],"rules":[],"configured":[]})",
            fs::perms(0600));
  const std::vector<std::string> deviceCommand = commandOf("quorix-device");
  const char* state = std::getenv("QUORIX_DEVICE_STATE");
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(std::string(state), at("/var/lib/quorix-device/device.json"));
  r = runProgram({bin + "quorix-device", "--json", "enroll", "--hub",
                  "http://" + addresses_["127.0.0.1:9081"], "--code-file", dir_.file("code.txt"),
                  "--name", "rig-1", "--snapshot", dir_.file("snapshot.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto idAt = r.out.find("\"device_id\":\"");
  ASSERT_NE(idAt, std::string::npos) << r.out;
  const std::string id = r.out.substr(idAt + 13, r.out.find('"', idAt + 13) - idAt - 13);

  // The agent, as quorix-device.service starts it, reads the miners file the
  // site's collector writes; the operator asked for three samples at once.
  std::string miners;
  ASSERT_FALSE(json::encode(agent::syntheticMiners(2, 1, Time::now()), miners));
  writeFile(at("/var/lib/quorix-device/miners.json"), miners, fs::perms(0600));
  const std::string env = at("/etc/quorix/device.env");
  ASSERT_NE(slurp(env).find("--count 1000000 --interval 60"), std::string::npos);
  writeFile(env, replaceAll(slurp(env), "--count 1000000 --interval 60", "--count 3 --interval 0"),
            fs::perms(0644));
  r = runProgram(commandOf("quorix-device"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sample 3 acknowledged (sequence 3, 2 miners)"), std::string::npos) << r.out;
  r = runProgram({bin + "quorix-registry", "samples", "show", "-db", db, "-json", "-n", "10", id});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"sequence\":3"), std::string::npos) << r.out;

  // A revocation in the registry reaches the agent through the hub.
  r = runProgram({bin + "quorix-registry", "device", "revoke", "-db", db, id});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runProgram(commandOf("quorix-device"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CONNECT_DEVICE_REVOKED"), std::string::npos) << r.out << r.err;

  // Both stop cleanly; the registry found its credential owner-only.
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(kHang), 0) << hub.err();
  // The packaged configuration asks for the log in text, for the journal:
  // the start and the shutdown, and no warning about the configuration.
  const std::string hubLog = hub.err();
  EXPECT_NE(hubLog.find("level=info event=start "), std::string::npos) << hubLog;
  EXPECT_NE(hubLog.find("level=info event=shutdown "), std::string::npos) << hubLog;
  EXPECT_EQ(hubLog.find("level=warn"), std::string::npos) << hubLog;
  registry.signal(SIGTERM);
  EXPECT_EQ(registry.wait(kHang), 0) << registry.err();
  EXPECT_EQ(registry.err().find("key_file_readable"), std::string::npos) << registry.err();
}

}  // namespace
}  // namespace qx
