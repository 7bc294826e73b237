/*
 * Turns the device agent's command line into one command and an exit status. runAgent parses the
 * words into Options and hands them to a Command, whose run picks the method for the command word.
 * Commands that reach the hub for a single device load the state file first and save it again
 * before they report success, so the file carries keys, lease, session and sample sequence from
 * one run to the next. Results go to the out stream as text or JSON. The status is 0 for success,
 * 1 for a failure, 2 for wrong usage and 3 for a simulation whose report lists something stuck.
 */
#include "cmd/quorix-device/cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal/deviceagent/files.h"
#include "internal/deviceagent/flows.h"
#include "internal/deviceagent/load.h"
#include "internal/deviceagent/miners.h"
#include "internal/deviceagent/refusals.h"
#include "internal/deviceagent/simulate.h"
#include "internal/deviceagent/snapshot.h"
#include "internal/deviceagent/state.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

// ------------------------------------------------------------ JSON output

struct ErrorOut {
  // Stays empty when the error text is not a refusal code, and the key is then left out of the
  // JSON, as in {"error":{"message":"no such file"}}.
  std::string Code;
  std::string Message;
};
struct FailureOut {
  ErrorOut Error;
};
struct LeaseOut {
  std::string DeviceID;
  protocol::Lease Lease;
  // The path of the state file, not its contents.
  std::string State;
};
struct SessionOut {
  std::string DeviceID;
  Time Expires;
};
struct SampleOut {
  // Sequence is the number the agent sent and Acknowledged the one in the hub's answer; both are
  // reported so that a difference shows.
  uint64_t Sequence = 0;
  uint64_t Acknowledged = 0;
  uint64_t Miners = 0;
};
struct SamplesOut {
  std::string DeviceID;
  std::vector<SampleOut> Samples;
};
// Filled by showCmd for both output forms. It has no member for a private key or for the session
// token, so neither can slip into the output. The address, exchange, endpoint and gateway key stay
// empty while the state holds no lease.
struct ShowOut {
  std::string DeviceID, Name, Hub, PublicKey, TunnelPublicKey, Address, Exchange, Endpoint,
      GatewayKey, SnapshotHash;
  std::optional<Time> SessionExpires;
  uint64_t Sequence = 0;
};

}  // namespace
}  // namespace qx::agent

namespace qx::json {
using namespace qx::agent;
// A specialization has to be declared in a namespace that encloses its template, and before the
// first use that would instantiate it. That is why qx::agent is closed after the structs and
// opened again below, ahead of printJSON.
template <>
struct Fields<ErrorOut> {
  static constexpr auto list =
      std::tuple{field("code", &ErrorOut::Code, Omit::Empty), field("message", &ErrorOut::Message)};
};
template <>
struct Fields<FailureOut> {
  static constexpr auto list = std::tuple{field("error", &FailureOut::Error)};
};
template <>
struct Fields<LeaseOut> {
  static constexpr auto list =
      std::tuple{field("device_id", &LeaseOut::DeviceID), field("lease", &LeaseOut::Lease),
                 field("state", &LeaseOut::State)};
};
template <>
struct Fields<SessionOut> {
  static constexpr auto list =
      std::tuple{field("device_id", &SessionOut::DeviceID), field("expires", &SessionOut::Expires)};
};
template <>
struct Fields<SampleOut> {
  static constexpr auto list = std::tuple{field("sequence", &SampleOut::Sequence),
                                          field("acknowledged", &SampleOut::Acknowledged),
                                          field("miners", &SampleOut::Miners)};
};
template <>
struct Fields<SamplesOut> {
  static constexpr auto list =
      std::tuple{field("device_id", &SamplesOut::DeviceID), field("samples", &SamplesOut::Samples)};
};
template <>
struct Fields<ShowOut> {
  static constexpr auto list =
      std::tuple{field("device_id", &ShowOut::DeviceID),
                 field("name", &ShowOut::Name),
                 field("hub", &ShowOut::Hub),
                 field("public_key", &ShowOut::PublicKey),
                 field("tunnel_public_key", &ShowOut::TunnelPublicKey),
                 field("address", &ShowOut::Address),
                 field("exchange", &ShowOut::Exchange),
                 field("endpoint", &ShowOut::Endpoint),
                 field("gateway_key", &ShowOut::GatewayKey),
                 field("snapshot_hash", &ShowOut::SnapshotHash),
                 field("session_expires", &ShowOut::SessionExpires, Omit::Absent),
                 field("sequence", &ShowOut::Sequence)};
};
}  // namespace qx::json

namespace qx::agent {
namespace {

constexpr std::string_view kUsage =
    "usage: quorix-device [--state FILE] [--json] COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  enroll --hub URL --code CODE|--code-file FILE --name NAME [--snapshot FILE|auto]\n"
    "         [--device-id ID]\n"
    "        make keys, enrol with a one-time code and keep the lease (--code-file keeps\n"
    "        the code out of the process list; the file must be owner-only)\n"
    "  restore [--hub URL]\n"
    "        prove the device's key and fetch a fresh lease (no gateway needed)\n"
    "  session --gateway-key-file FILE [--hub URL]\n"
    "        prove the device's key through the gateway and keep a session\n"
    "  sample --gateway-key-file FILE [--miners FILE | --synthetic N] [--count N] [--interval "
    "SECONDS]\n"
    "        send telemetry samples (opens a session first when none is current)\n"
    "  show\n"
    "        print what the state file holds (no private keys)\n"
    "  load --hub URL --gateway-key-file FILE --codes FILE --devices N --samples M\n"
    "       [--workers W] [--synthetic K] [--max-seconds S]\n"
    "        drive N devices through every phase on loopback and report rates\n"
    "\n"
    "options for every command:\n"
    "  --state FILE     state file (default $QUORIX_DEVICE_STATE or ./quorix-device.json);\n"
    "                   it holds the private keys and is kept owner-only (0600)\n"
    "  --json           print results and failures as JSON on standard output\n"
    "  --timeout SECS   deadline of each request to the hub (default 10)\n"
    "\n"
    "--gateway-key-file makes the agent stand in for the trusted gateway on a local run: it\n"
    "sends the gateway key and its own tunnel address as the gateway would. The hub accepts\n"
    "that only from its gateway_source address. In production the gateway adds these itself.\n";

// What parse found. An option given with an empty text and one left out both read as "" through
// get, so code that must tell them apart asks has.
struct Options {
  std::string command;
  std::map<std::string, std::string, std::less<>> values;  // every option's text, "" by default
  std::set<std::string, std::less<>> given;                // the options the command line gave
  // Kept apart from values and given, so has("json") is false even when the flag was given.
  bool json = false;

  std::string get(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  bool has(std::string_view name) const { return given.count(name) != 0; }
};

// The options each command takes (all take a value); --json is a flag.
const std::map<std::string, std::set<std::string>, std::less<>>& commandOptions() {
  // Decides what parse registers after the command word; an option missing from its command's row
  // is refused as undefined. A new command needs a row here and a branch in Command::run: with the
  // row alone it would be accepted, do nothing and exit with status 0.
  static const std::map<std::string, std::set<std::string>, std::less<>> kCommandOptions = {
      {"enroll", {"hub", "code", "code-file", "name", "snapshot", "device-id"}},
      {"restore", {"hub"}},
      {"session", {"hub", "gateway-key-file"}},
      {"sample", {"hub", "gateway-key-file", "miners", "synthetic", "count", "interval"}},
      {"show", {}},
      {"load",
       {"hub", "gateway-key-file", "codes", "devices", "samples", "workers", "synthetic",
        "max-seconds"}},
      {"simulate",
       {"hub", "gateway-key-file", "codes", "state-dir", "devices", "miners", "interval",
        "duration", "workers", "live", "revoke-share", "registry-db", "registry-program"}},
  };
  return kCommandOptions;
}
const std::set<std::string, std::less<>> kGlobal = {"state", "timeout"};

// The agent's wording of what the parser refused; command is empty before
// the command word.
std::string describe(const flag::FlagSet::Problem& p, std::string_view command) {
  using Kind = flag::FlagSet::Problem::Kind;
  switch (p.kind) {
    case Kind::BadSyntax:
      return "bad option " + p.argument;
    case Kind::Undefined:
      // Before the command word the parser knows just the options for every command, so "--hub URL
      // enroll" ends here with "unknown option --hub before the command".
      if (command.empty()) return "unknown option --" + p.name + " before the command";
      return "command " + std::string(command) + " has no option --" + p.name;
    case Kind::MissingValue:
      return "option --" + p.name + " needs a value";
    case Kind::BadBoolean:
      return "option --" + p.name + " takes no value but true or false";
  }
  return {};
}

// Reads "[global options] COMMAND [options]": the options for every command
// before the command word, those and the command's own after it, each as
// "--name value" or "--name=value" (one or two dashes). help is set for -h or
// --help.
Error parse(const std::vector<std::string>& args, Options& out, bool& help) {
  // Registers the options for every command on set; the command's set starts
  // from what the words before the command gave.
  auto global = [&out](flag::FlagSet& set) {
    for (const std::string& name : kGlobal) {
      // The flag set writes through this reference later, while more options are still being added
      // to the map. That works because inserting into a std::map leaves references to its other
      // elements valid. Passing the current value as the default lets "--state a.json show" keep
      // a.json through the second pass.
      std::string& target = out.values[name];
      set.stringVar(target, name, target, "");
    }
    set.boolVar(out.json, "json", out.json, "");
  };
  auto outcome = [&](flag::FlagSet& set, const std::vector<std::string>& words) -> Error {
    // The parser's own usage text is dropped; runAgent prints kUsage instead.
    std::string usage;
    switch (set.parse(words, usage)) {
      case flag::FlagSet::Outcome::Help:
        help = true;
        return {};
      case flag::FlagSet::Outcome::Error:
        return Error(describe(set.problem(), out.command));
      case flag::FlagSet::Outcome::Ok:
        break;
    }
    // By now values has an entry for each option registered so far. given only grows, so an option
    // set before the command word still counts after the second pass.
    for (const auto& [name, value] : out.values) {
      if (set.isSet(name)) out.given.insert(name);
    }
    return {};
  };

  flag::FlagSet before("quorix-device");
  global(before);
  // The first pass leaves the command word and all that follows in args(). For help the returned
  // error is empty, so the caller has to look at help before it uses out.
  if (Error err = outcome(before, args); err || help) return err;
  if (before.args().empty()) return Error("no command given");
  // Set before the second pass, because describe words its messages by whether a command is known.
  out.command = before.args()[0];
  auto cmd = commandOptions().find(out.command);
  if (cmd == commandOptions().end()) return Error("unknown command " + out.command);

  flag::FlagSet after("quorix-device " + out.command);
  global(after);
  // Defaults are left empty here. The command methods apply their own when has says the option was
  // not given, as sampleCmd does with a count of 1.
  for (const std::string& name : cmd->second) after.stringVar(out.values[name], name, "", "");
  if (Error err = outcome(after, {before.args().begin() + 1, before.args().end()}); err || help) {
    return err;
  }
  // No command takes plain words, so a forgotten pair of dashes is reported rather than ignored.
  if (!after.args().empty()) return Error("unexpected argument " + after.args()[0]);
  return {};
}

// A whole decimal number within [min, max].
Error number(const Options& o, std::string_view name, uint64_t min, uint64_t max, uint64_t& out) {
  const std::string text = o.get(name);
  uint64_t v = 0;
  // from_chars skips no spaces and takes no sign for an unsigned type, and comparing end with the
  // end of the text refuses trailing characters: "12x" stops at the x and fails. A number too
  // large for 64 bits comes back as an error in ec. An option that was not given has an empty text
  // and fails too, so callers ask has first.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    return Error("--" + std::string(name) + " must be a whole number from " + std::to_string(min) +
                 " to " + std::to_string(max));
  // Written on success alone, so a default already in out survives a refused text.
  out = v;
  return {};
}

// One run of one command. Its methods report through the returned Error and two flags, usageError_
// and stuck_, which run turns into the exit status, so an object is meant for a single call of
// run.
class Command {
 public:
  Command(Options o, std::FILE* out, std::FILE* err) : o_(std::move(o)), out_(out), err_(err) {
    statePath_ = o_.get("state");
    // The option wins over the environment variable, which wins over the file in the working
    // directory. An empty text counts as not given at either step.
    if (statePath_.empty()) {
      const char* env = std::getenv("QUORIX_DEVICE_STATE");
      statePath_ = env && *env ? env : "quorix-device.json";
    }
  }

  int run() {
    // Read before the command is chosen, since hub clients, load and simulation all take their
    // request deadline from timeout_.
    if (o_.has("timeout")) {
      uint64_t secs = 0;
      if (Error err = number(o_, "timeout", 1, 3600, secs)) return usage(err);
      timeout_ = std::chrono::seconds(secs);
    }
    const std::string& c = o_.command;
    Error err;
    // No final else is needed: parse has already refused a word that is not in commandOptions.
    if (c == "enroll") err = enrollCmd();
    else if (c == "restore") err = restoreCmd();
    else if (c == "session") err = sessionCmd();
    else if (c == "sample") err = sampleCmd();
    else if (c == "show") err = showCmd();
    else if (c == "load") err = loadCmd();
    else if (c == "simulate") err = simulateCmd();
    // Tested before err, because misuse leaves both set and wrong usage must end with status 2 and
    // the usage text, not with status 1.
    if (usageError_) return usage(err);
    if (err) return fail(err);
    // A simulation can finish without an error and still have devices to report as stuck; scripts
    // tell that apart by status 3.
    return stuck_ ? 3 : 0;
  }

 private:
  // ---------------------------------------------------------------- output

  template <class T>
  void printJSON(const T& v) {
    std::string text;
    (void)json::encode(v, text);
    text.push_back('\n');
    std::fputs(text.c_str(), out_);
  }
  void print(const std::string& s) { std::fputs(s.c_str(), out_); }

  int usage(const Error& err) {
    // kUsage is a string_view, so its length is passed as the precision instead of relying on a
    // terminating zero.
    std::fprintf(err_, "quorix-device: %s\n%.*s", err.text().c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }

  int fail(const Error& err) {
    // An error whose whole text is a refusal code is shown with the explanation from refusalHint;
    // other texts are shown as they are.
    const bool code = isCode(err.text());
    // With --json a failure goes to the output stream, where a caller already reads results. Wrong
    // usage does not come through here and stays plain text on the error stream.
    if (o_.json) {
      FailureOut f;
      if (code) {
        f.Error.Code = err.text();
        f.Error.Message = std::string(refusalHint(err.text()));
      } else {
        f.Error.Message = err.text();
      }
      printJSON(f);
    } else if (code) {
      std::fprintf(err_, "quorix-device: %s refused: %s: %s\n", o_.command.c_str(),
                   err.text().c_str(), std::string(refusalHint(err.text())).c_str());
    } else {
      std::fprintf(err_, "quorix-device: %s: %s\n", o_.command.c_str(), err.text().c_str());
    }
    return 1;
  }

  // Marks err as a usage error (exit status 2).
  Error misuse(Error err) {
    // The flag is never cleared, so call this only on an error that the command is about to
    // return.
    usageError_ = true;
    return err;
  }

  // --------------------------------------------------------------- helpers

  Error hubFor(const State& state, std::unique_ptr<HubClient>& out) {
    // --hub takes precedence over the hub in the state file. The state is const here, so the
    // choice is not written back by this method.
    const std::string text = o_.has("hub") ? o_.get("hub") : state.Hub;
    if (text.empty()) return misuse(Error("no hub known; give --hub URL"));
    HubURL url;
    if (Error err = parseHubURL(text, url)) return misuse(err);
    out = std::make_unique<HubClient>(url, clientOptions());
    return {};
  }

  Error gateway(Gateway& out) {
    // A missing option is wrong usage and ends with status 2, while a key file that cannot be read
    // is an ordinary failure with status 1.
    if (!o_.has("gateway-key-file"))
      return misuse(
          Error("the exchange routes are reached through the gateway; on a local run give "
                "--gateway-key-file FILE to stand in for it"));
    return readSecretFile(o_.get("gateway-key-file"), out.key);
  }

  ClientOptions clientOptions() const {
    ClientOptions c;
    c.timeout = timeout_;
    return c;
  }

  Error save(const State& s) { return saveState(statePath_, s); }

  void printLease(std::string_view verb, const State& s, const protocol::Lease& lease,
                  const protocol::NetworkSnapshot* snapshot) {
    // The JSON form carries the full lease, so verb and snapshot matter to the text form alone.
    if (o_.json) {
      printJSON(LeaseOut{s.DeviceID, lease, statePath_});
      return;
    }
    const protocol::Device& d = lease.Device;
    std::string t = std::string(verb) + " device " + d.ID + " (\"" + d.Name + "\")\n";
    t += "  tunnel address  " + d.Address + " (exchange " + d.Exchange + ")\n";
    t += "  gateway         " + lease.Endpoint + ", public key " + lease.GatewayKey + "\n";
    t += "  api port        " + std::to_string(lease.APIPort) + "\n";
    if (!d.SiteName.empty() || !d.SiteID.empty())
      t += "  site            " + d.SiteName + " " + d.SiteID + "\n";
    // Null after a restore, which sends no snapshot; the line is then left out.
    if (snapshot) {
      // Each list may be absent, which counts as 0.
      auto count = [](const auto& list) { return list ? list->size() : 0; };
      t += "  snapshot        " + lease.SnapshotHash + " (" +
           std::to_string(count(snapshot->Addresses)) + " addresses, " +
           std::to_string(count(snapshot->Routes)) + " routes, " +
           std::to_string(count(snapshot->Rules)) + " rules)\n";
    }
    t += "  state           " + statePath_ + "\n";
    print(t);
  }

  // -------------------------------------------------------------- commands

  Error enrollCmd() {
    for (const char* required : {"hub", "name"}) {
      if (!o_.has(required)) return misuse(Error("enroll needs --" + std::string(required)));
    }
    // Equal answers mean neither or both were given, and both cases are refused: false == false
    // and true == true.
    if (o_.has("code") == o_.has("code-file"))
      return misuse(Error("enroll needs either --code or --code-file"));
    std::string code = o_.get("code");
    if (o_.has("code-file")) {
      if (Error err = readSecretFile(o_.get("code-file"), code)) return err;
    }
    HubURL url;
    // Checked before the state file is touched, so a mistyped URL leaves no new keys behind.
    if (Error err = parseHubURL(o_.get("hub"), url)) return misuse(err);

    State state;
    // A file that exists but cannot be loaded stops the command instead of being replaced, since
    // it may hold the keys of an enrolled device.
    if (stateExists(statePath_)) {
      if (Error err = loadState(statePath_, state)) return err;
      if (state.Lease)
        return Error("the state file " + statePath_ + " holds enrolled device " + state.DeviceID +
                     " already; use restore, or give another --state for a new device");
      // An earlier attempt that got no lease: the same keys and request id
      // again, so the registry recognises a retry of an enrollment it made.
      if (o_.has("device-id") && o_.get("device-id") != state.DeviceID)
        return Error("the state file " + statePath_ + " holds a pending enrollment of " +
                     state.DeviceID + "; remove it to start over with another device id");
      // A retry may correct the name and the hub URL; the device id and the keys stay those of the
      // first attempt.
      state.Name = o_.get("name");
      state.Hub = url.text();
    } else {
      if (Error err = newDeviceState(o_.get("device-id"), o_.get("name"), url.text(), state))
        return err;
    }
    // Saved before the hub hears of the keys, so an answer lost on the way
    // back never leaves a device enrolled under keys nobody kept.
    if (Error err = save(state)) return err;

    // The state is already on disk here. If the snapshot cannot be collected or read, the next
    // enroll finds a pending enrollment and goes on with the same keys.
    protocol::NetworkSnapshot snapshot;
    // The word auto is taken before file names, so a snapshot file of that name has to be given as
    // ./auto.
    const std::string source = o_.has("snapshot") ? o_.get("snapshot") : "auto";
    if (source == "auto") {
      if (Error err = collectSnapshot(snapshot)) return err;
    } else if (Error err = readSnapshotFile(source, snapshot)) {
      return err;
    }

    HubClient hub(url, clientOptions());
    protocol::Lease lease;
    // On a failure the state saved above remains in the file without a lease, which is what lets
    // the command be run again.
    if (Error err = enroll(hub, state, code, snapshot, lease)) return err;
    // Stores what enroll changed in the state. It comes before printLease so that success is never
    // reported for a lease that was not kept.
    if (Error err = save(state)) return err;
    printLease("enrolled", state, lease, &snapshot);
    return {};
  }

  Error restoreCmd() {
    State state;
    if (Error err = loadState(statePath_, state)) return err;
    std::unique_ptr<HubClient> hub;
    if (Error err = hubFor(state, hub)) return err;
    protocol::Lease lease;
    // Takes no Gateway, unlike the session and sample calls, which is why this command has no
    // --gateway-key-file.
    if (Error err = restore(*hub, state, lease)) return err;
    if (Error err = save(state)) return err;
    printLease("restored", state, lease, nullptr);
    return {};
  }

  Error newSession(HubClient& hub, State& state, const Gateway& gw) {
    // Dropped on return. Callers use state.Session instead, and sessionCmd dereferences it
    // straight away, so openSession must have set it whenever it succeeds.
    protocol::Session session;
    if (Error err = openSession(hub, state, gw, session)) return err;
    return save(state);
  }

  Error sessionCmd() {
    State state;
    if (Error err = loadState(statePath_, state)) return err;
    Gateway gw;
    if (Error err = gateway(gw)) return err;
    std::unique_ptr<HubClient> hub;
    if (Error err = hubFor(state, hub)) return err;
    if (Error err = newSession(*hub, state, gw)) return err;
    // Neither form prints the token; the text form just says which file keeps it.
    if (o_.json) {
      printJSON(SessionOut{state.DeviceID, state.Session->Expires});
    } else {
      std::string expires;
      appendRFC3339(expires, state.Session->Expires);
      print("session open for device " + state.DeviceID + " until " + expires + " (token kept in " +
            statePath_ + ")\n");
    }
    return {};
  }

  Error sampleCmd() {
    if (o_.has("miners") && o_.has("synthetic"))
      return misuse(Error("give either --miners FILE or --synthetic N, not both"));
    // Used as they stand when the options are absent: one sample of three synthetic miners, with
    // no waiting.
    uint64_t count = 1, interval = 0, synthetic = 3;
    if (o_.has("count"))
      if (Error err = number(o_, "count", 1, 1000000, count)) return misuse(err);
    if (o_.has("interval"))
      if (Error err = number(o_, "interval", 0, 3600, interval)) return misuse(err);
    if (o_.has("synthetic"))
      if (Error err = number(o_, "synthetic", 0, kMaxMiners, synthetic)) return misuse(err);
    // Whether it holds a value, not whether the list is empty, decides between file and synthetic
    // miners in the loop.
    std::optional<std::vector<protocol::Metric>> fromFile;
    if (o_.has("miners")) {
      fromFile.emplace();
      // Read once, before the hub is contacted, so a bad file costs no session; the samples then
      // share its contents.
      if (Error err = readMinersFile(o_.get("miners"), *fromFile)) return err;
    }

    State state;
    if (Error err = loadState(statePath_, state)) return err;
    Gateway gw;
    if (Error err = gateway(gw)) return err;
    std::unique_ptr<HubClient> hub;
    if (Error err = hubFor(state, hub)) return err;

    // A stored session is used while it has some time left; the hub's
    // clock decides in the end, and a refused token is dropped.
    const Time soon = Time::now().add(std::chrono::seconds(5));
    // At 12:00:00 soon is 12:00:05. A session that expires at 12:00:05 or earlier is replaced, and
    // one that expires at 12:00:06 is used.
    if (!state.Session || !soon.before(state.Session->Expires)) {
      if (Error err = newSession(*hub, state, gw)) return err;
    }

    SamplesOut result{state.DeviceID, {}};
    for (uint64_t i = 0; i < count; ++i) {
      // Waits between samples, not before the first or after the last: a count of 3 with an
      // interval of 10 sleeps 20 seconds in all.
      if (i > 0 && interval > 0) std::this_thread::sleep_for(std::chrono::seconds(interval));
      // After kMaxSequence the count starts again at 1, not at 0, and the addition can never go
      // past the limit.
      const uint64_t seq = state.Sequence >= kMaxSequence ? 1 : state.Sequence + 1;
      // Taken once per round so that the synthetic miners and the sample carry the same time.
      const Time at = Time::now().utc();
      std::vector<protocol::Metric> miners =
          fromFile ? *fromFile : syntheticMiners(static_cast<std::size_t>(synthetic), seq, at);
      // Taken before the list is moved into the sample, after which its size can no longer be
      // relied on.
      const std::size_t n = miners.size();
      protocol::Acknowledgement ack;
      Error err = sendSample(*hub, state, gw, makeSample(seq, at, std::move(miners)), ack);
      // The sequence reached and a dropped token are kept whatever happens.
      if (Error saveErr = save(state)) return saveErr;
      // Ends the run at the first failed sample. With --json the samples before it are not
      // printed, as result is written after the loop, so the output holds a single document.
      if (err) return err;
      result.Samples.push_back(SampleOut{seq, ack.Sequence, n});
      if (!o_.json) {
        print("sample " + std::to_string(seq) + " acknowledged (sequence " +
              std::to_string(ack.Sequence) + ", " + std::to_string(n) + " miners)\n");
        // Output to a pipe or file is normally buffered in blocks; without the flush, progress
        // would stay hidden during the intervals.
        std::fflush(out_);
      }
    }
    if (o_.json) printJSON(result);
    return {};
  }

  Error showCmd() {
    State s;
    if (Error err = loadState(statePath_, s)) return err;
    ShowOut v;
    v.DeviceID = s.DeviceID;
    v.Name = s.Name;
    v.Hub = s.Hub;
    v.PublicKey = s.PublicKey;
    v.TunnelPublicKey = s.TunnelPublicKey;
    // A pending enrollment has keys but no lease, and its tunnel address and gateway are still
    // unknown.
    if (s.Lease) {
      v.Address = s.Lease->Device.Address;
      v.Exchange = s.Lease->Device.Exchange;
      v.Endpoint = s.Lease->Endpoint;
      v.GatewayKey = s.Lease->GatewayKey;
    }
    v.SnapshotHash = s.SnapshotHash;
    // Copied without a look at the clock, so a session that has run out is still shown with its
    // past expiry.
    if (s.Session) v.SessionExpires = s.Session->Expires;
    v.Sequence = s.Sequence;
    if (o_.json) {
      printJSON(v);
      return {};
    }
    std::string t = "device " + v.DeviceID + " (\"" + v.Name + "\")" +
                    (s.Lease ? "" : ", not enrolled yet") + "\n";
    t += "  hub             " + v.Hub + "\n";
    t += "  public key      " + v.PublicKey + "\n";
    t += "  tunnel key      " + v.TunnelPublicKey + "\n";
    if (s.Lease) {
      t += "  tunnel address  " + v.Address + " (exchange " + v.Exchange + ")\n";
      t += "  gateway         " + v.Endpoint + ", public key " + v.GatewayKey + "\n";
    }
    if (!v.SnapshotHash.empty()) t += "  snapshot        " + v.SnapshotHash + "\n";
    if (v.SessionExpires) {
      std::string e;
      appendRFC3339(e, *v.SessionExpires);
      t += "  session until   " + e + "\n";
    }
    t += "  last sample     " + std::to_string(v.Sequence) + "\n";
    print(t);
    return {};
  }

  Error loadCmd() {
    // Having checked these, the method can call number for devices and samples without asking has
    // again.
    for (const char* required : {"hub", "gateway-key-file", "codes", "devices", "samples"}) {
      if (!o_.has(required)) return misuse(Error("load needs --" + std::string(required)));
    }
    LoadOptions lo;
    if (Error err = parseHubURL(o_.get("hub"), lo.hub)) return misuse(err);
    // Holds each number in turn, so a field of lo is changed only after its text has passed the
    // range check.
    uint64_t v = 0;
    if (Error err = number(o_, "devices", 1, kMaxLoadDevices, v)) return misuse(err);
    lo.devices = v;
    if (Error err = number(o_, "samples", 0, kMaxLoadSamples, v)) return misuse(err);
    lo.samples = v;
    // This and the next two options keep the defaults of LoadOptions when they are not given.
    if (o_.has("workers")) {
      if (Error err = number(o_, "workers", 1, kMaxLoadWorkers, v)) return misuse(err);
      lo.workers = v;
    }
    if (o_.has("synthetic")) {
      if (Error err = number(o_, "synthetic", 0, kMaxMiners, v)) return misuse(err);
      lo.miners = v;
    }
    if (o_.has("max-seconds")) {
      if (Error err = number(o_, "max-seconds", 1, 3600, v)) return misuse(err);
      lo.deadline = std::chrono::seconds(v);
    }
    lo.timeout = timeout_;
    Gateway gw;
    if (Error err = gateway(gw)) return err;
    lo.gatewayKey = gw.key;
    if (Error err = readCodes(lo.codes)) return err;
    // Comes after the codes are read so that the check sees the complete options. What it refuses
    // counts as wrong usage, although an unreadable codes file does not.
    if (Error err = checkLoadOptions(lo)) return misuse(err);
    LoadReport report;
    if (Error err = runLoad(lo, report)) return err;
    if (o_.json) {
      printJSON(report);
    } else {
      print(formatLoadReport(report));
    }
    return {};
  }

  // The codes file: one code a line, blank lines skipped.
  Error readCodes(std::vector<std::string>& out) {
    std::string codes;
    if (Error err = readFile(o_.get("codes"), 64u << 20, codes)) return err;
    // Walks the text line by line; "A\r\n\nB" gives A and B. The first line loses its carriage
    // return, the empty one is skipped, and B counts although no newline follows it. Spaces before
    // a code are kept.
    for (std::size_t pos = 0; pos < codes.size();) {
      std::size_t nl = codes.find('\n', pos);
      if (nl == std::string::npos) nl = codes.size();
      std::string line = codes.substr(pos, nl - pos);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) out.push_back(std::move(line));
      // Steps over the newline. After a last line without one, pos lands one past the size and the
      // loop ends.
      pos = nl + 1;
    }
    return {};
  }

  Error simulateCmd() {
    for (const char* required : {"hub", "gateway-key-file", "codes", "state-dir"}) {
      if (!o_.has(required)) return misuse(Error("simulate needs --" + std::string(required)));
    }
    SimOptions so;
    const std::string hubs = o_.get("hub");
    // Splits at commas. The <= lets an empty last item through to parseHubURL instead of dropping
    // it: for "a," the second round starts at pos 2, equal to the size, and passes on an empty
    // text. For "a,b" pos ends at 4, past the size of 3.
    for (std::size_t pos = 0; pos <= hubs.size();) {
      std::size_t comma = hubs.find(',', pos);
      if (comma == std::string::npos) comma = hubs.size();
      HubURL url;
      if (Error err = parseHubURL(hubs.substr(pos, comma - pos), url)) return misuse(err);
      so.hubs.push_back(std::move(url));
      pos = comma + 1;
    }
    uint64_t v = 0;
    // One row for each whole-number option: its name, its range and where the value goes. The
    // setters hold a reference to so and are used within this call alone. The upper bound of
    // duration, 30 * 86400, is 2592000 seconds.
    const struct {
      const char* name;
      uint64_t min, max;
      std::function<void(uint64_t)> set;
    } numbers[] = {
        {"devices", 1, kMaxSimDevices, [&](uint64_t n) { so.devices = n; }},
        {"miners", 0, kMaxMiners, [&](uint64_t n) { so.miners = n; }},
        {"interval", 1, 86400, [&](uint64_t n) { so.interval = std::chrono::seconds(n); }},
        {"duration", 0, 30 * 86400, [&](uint64_t n) { so.duration = std::chrono::seconds(n); }},
        {"workers", 1, kMaxSimWorkers, [&](uint64_t n) { so.workers = n; }},
        {"live", 0, 3600, [&](uint64_t n) { so.liveEvery = std::chrono::seconds(n); }},
    };
    for (const auto& n : numbers) {
      // Leaves the default of SimOptions in place.
      if (!o_.has(n.name)) continue;
      if (Error err = number(o_, n.name, n.min, n.max, v)) return misuse(err);
      n.set(v);
    }
    // Overrides whatever default SimOptions gives the field, so that leaving the option out has
    // one fixed meaning here.
    if (!o_.has("duration")) so.duration = {};
    if (o_.has("revoke-share")) {
      const std::string text = o_.get("revoke-share");
      char* end = nullptr;
      so.revokeShare = std::strtod(text.c_str(), &end);
      // strtod also reads "nan", for which both comparisons are false; writing the range as a
      // negated "within" refuses it, where "below 0 or above 1" would let it pass. *end catches
      // trailing text such as "0.5x".
      if (text.empty() || *end != '\0' || !(so.revokeShare >= 0 && so.revokeShare <= 1))
        return misuse(Error("--revoke-share must be a number from 0 to 1"));
    }
    if (o_.has("registry-db")) {
      const std::string db = o_.get("registry-db");
      if (Error err = passwordFree(db)) return misuse(err);
      // Read inside this block, so --registry-program has no effect without --registry-db.
      std::string program =
          o_.has("registry-program") ? o_.get("registry-program") : "quorix-registry";
      // Both strings are captured by value because they go out of scope at the end of this block,
      // long before runSimulation can call the function.
      so.revoke = [db, program](const std::string& id) { return revokeDevice(program, db, id); };
    }
    so.timeout = timeout_;
    so.stateDir = o_.get("state-dir");
    Gateway gw;
    if (Error err = gateway(gw)) return err;
    so.gatewayKey = gw.key;
    if (Error err = readCodes(so.codes)) return err;
    // Live progress goes to the error stream, which leaves the output stream to the final report.
    so.live = err_;
    so.handleSignals = true;
    if (Error err = checkSimOptions(so)) return misuse(err);
    SimReport report;
    if (Error err = runSimulation(so, report)) return err;
    if (o_.json) {
      printJSON(report);
    } else {
      print(formatSimReport(report));
    }
    // Set after the report is printed, so the reader gets the full report along with status 3.
    stuck_ = !report.Stuck.empty();
    return {};
  }

  // A database named with its password would show it in the process list
  // of every revocation.
  static Error passwordFree(const std::string& db) {
    std::string lower = db;
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto scheme = lower.find("://");
    const auto at = lower.find('@');
    const bool userPassword =
        scheme != std::string::npos && at != std::string::npos &&
        lower.substr(scheme + 3, at - scheme - 3).find(':') != std::string::npos;
    // Catches the key=value form as well. The word is looked for anywhere, so a database whose
    // name contains it is refused too.
    if (userPassword || lower.find("password") != std::string::npos)
      return Error("--registry-db must not hold a password (give it in PGPASSFILE or PGPASSWORD)");
    return {};
  }

  // Runs `program device revoke -db db id` with its output discarded; no
  // shell is involved, and id is a device id the hub gave.
  static Error revokeDevice(const std::string& program, const std::string& db,
                            const std::string& id) {
    // The id becomes an argument of another program, where a leading dash would be read as an
    // option. An empty id is refused as well.
    if (id.empty() || id[0] == '-' ||
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos)
      return Error("device id " + id + " cannot be passed on");
    std::vector<std::string> args = {program, "device", "revoke", "-db", db, id};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete before the loop and
    // must outlive the spawn; adding to it later could move the strings.
    for (std::string& a : args) argv.push_back(a.data());
    // The argument list has to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections take place in the child, so the agent's own output streams are unaffected.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // A program name without a slash is searched for in PATH. The call returns its error number
    // instead of setting errno, which is why rc goes to strerror.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error("cannot run " + program + ": " + std::strerror(rc));
    int status = 0;
    // A signal can interrupt the wait, so it is taken up again; giving up would leave the child
    // unreaped and its result unknown.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // WEXITSTATUS has a meaning only after a normal exit, hence the order. A child ended by a
    // signal counts as a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return Error(program + " device revoke " + id + " failed");
    return {};
  }

  Options o_;
  std::FILE* out_;
  std::FILE* err_;
  // Set by simulateCmd alone and read by run once the command has succeeded.
  bool stuck_ = false;
  std::string statePath_;
  // 10 seconds unless --timeout says otherwise, as the usage text promises.
  std::chrono::milliseconds timeout_{10000};
  bool usageError_ = false;
};

}  // namespace

int runAgent(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Options o;
  bool help = false;
  // A parse error is reported as plain text even when --json was among the words, and no Command
  // is made, so no state file is touched.
  if (Error e = parse(args, o, help)) {
    std::fprintf(err, "quorix-device: %s\n%.*s", e.text().c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  // Help that was asked for is a result: it goes to the output stream with status 0, while the
  // same text after an error goes to the error stream with status 2.
  if (help) {
    std::fputs(std::string(kUsage).c_str(), out);
    return 0;
  }
  return Command(std::move(o), out, err).run();
}

}  // namespace qx::agent
