/*
 * Builds a network snapshot either from the running system or from a file. For the running system,
 * ip is started once per query, its output is decoded into small structs that mirror iproute2's
 * JSON, and these are then mapped to the routing records of the protocol. The parse functions
 * append to the list they are given, while collectSnapshot and readSnapshotFile fill a local
 * snapshot and hand it over only when everything has succeeded. A failure at any stage comes back
 * as an Error that says which command or file it concerns.
 */
#include "internal/deviceagent/snapshot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/deviceagent/files.h"
#include "internal/platform/json/json.h"

// POSIX leaves this declaration to the program; it is passed on so that ip runs with the agent's
// environment.
extern char** environ;

namespace qx::agent {
namespace {

// The members of iproute2's JSON output that the snapshot uses; the rest is
// skipped by the lenient reader. Members whose JSON kind differs between
// iproute2 versions (a table is a name or a number) are kept raw.
struct IpAddrInfo {
  std::string local;
  // Optional, so that a missing length can be told from a length of 0.
  std::optional<int64_t> prefixlen;
};
struct IpLink {
  std::optional<std::vector<IpAddrInfo>> addrInfo;
};
struct IpRoute {
  std::string type, dst, gateway, dev, protocol, scope, prefsrc;
  json::Raw table;
  std::optional<int64_t> metric;
};
struct IpRule {
  std::optional<int64_t> priority;
  std::string src, dst, iif, oif, action, protocol;
  // For suppressPrefixlen 0 is a real setting, so absence needs its own state.
  std::optional<int64_t> srclen, dstlen, suppressPrefixlen;
  json::Raw table, fwmark, fwmask;
};

}  // namespace
}  // namespace qx::agent

namespace qx::json {
using namespace qx::agent;
// Ties JSON keys to members, whose names may differ, as with "addr_info" and addrInfo. A key not
// listed here is skipped by the lenient reader.
template <>
struct Fields<IpAddrInfo> {
  static constexpr auto list =
      std::tuple{field("local", &IpAddrInfo::local), field("prefixlen", &IpAddrInfo::prefixlen)};
};
template <>
struct Fields<IpLink> {
  static constexpr auto list = std::tuple{field("addr_info", &IpLink::addrInfo)};
};
template <>
struct Fields<IpRoute> {
  static constexpr auto list =
      std::tuple{field("type", &IpRoute::type),         field("dst", &IpRoute::dst),
                 field("gateway", &IpRoute::gateway),   field("dev", &IpRoute::dev),
                 field("protocol", &IpRoute::protocol), field("scope", &IpRoute::scope),
                 field("prefsrc", &IpRoute::prefsrc),   field("table", &IpRoute::table),
                 field("metric", &IpRoute::metric)};
};
template <>
struct Fields<IpRule> {
  static constexpr auto list = std::tuple{
      field("priority", &IpRule::priority), field("src", &IpRule::src),
      field("dst", &IpRule::dst),           field("iif", &IpRule::iif),
      field("oif", &IpRule::oif),           field("action", &IpRule::action),
      field("protocol", &IpRule::protocol), field("srclen", &IpRule::srclen),
      field("dstlen", &IpRule::dstlen),     field("suppress_prefixlen", &IpRule::suppressPrefixlen),
      field("table", &IpRule::table),       field("fwmark", &IpRule::fwmark),
      field("fwmask", &IpRule::fwmask)};
};
}  // namespace qx::json

namespace qx::agent {
namespace {

// A raw member as text: a string's contents, a number's digits, empty for
// an absent member or null.
std::string rawText(const json::Raw& raw) {
  if (raw.text.empty() || raw.text == "null") return {};
  // A string goes through the decoder so that its escapes are resolved. The table members "100"
  // and 100 thus both come out as the text 100.
  if (raw.text.front() == '"') {
    std::string s;
    if (json::decode(raw.text, s, json::Mode::Lenient)) return {};
    return s;
  }
  return raw.text;
}

// A routing table as ip names it: the reserved names carry their numbers,
// a number is a number, any other name stays a name only.
void setTable(const std::string& text, std::optional<uint32_t>& id, std::string& name) {
  // ip leaves the table out for routes in the main table, so empty text means main here. A caller
  // for which absence means something else must check before calling.
  if (text.empty() || text == "main") {
    id = 254;
    name = "main";
  } else if (text == "local") {
    id = 255;
    name = "local";
  } else if (text == "default") {
    id = 253;
    name = "default";
  } else {
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number must take up the whole text: "100" sets only the id, while "vpn", "100a" or a
    // value too large for 32 bits sets only the name.
    if (ec == std::errc() && end == text.data() + text.size()) {
      id = n;
    } else {
      name = text;
    }
  }
}

// Any family other than "inet6" is treated as IPv4.
std::string hostLength(std::string_view family) { return family == "inet6" ? "/128" : "/32"; }

// A selector or destination as a prefix text.
std::string prefixOf(const std::string& addr, const std::optional<int64_t>& len,
                     std::string_view family) {
  if (addr == "default" || addr == "all") {
    if (!len) return family == "inet6" ? "::/0" : "0.0.0.0/0";
  }
  if (addr.find('/') != std::string::npos) return addr;
  if (len) return addr + "/" + std::to_string(*len);
  return addr + hostLength(family);
}

// ip prints nothing at all for a family the kernel has switched off.
bool blank(std::string_view text) {
  // Tested before decoding, because blank text is not a JSON document and would otherwise be
  // reported as an error instead of an empty list.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Error parseFailure(std::string_view what, const Error& err) {
  return Error("cannot read the output of " + std::string(what) + ": " + err.text());
}

}  // namespace

Error parseAddresses(std::string_view text, std::vector<std::string>& out) {
  std::vector<IpLink> links;
  if (blank(text)) return {};
  if (Error err = json::decode(text, links, json::Mode::Lenient))
    return parseFailure("ip -json addr", err);
  for (const IpLink& link : links) {
    if (!link.addrInfo) continue;
    for (const IpAddrInfo& a : *link.addrInfo) {
      // An entry may hold nothing but lifetimes; without both address and length there is no
      // prefix to report.
      if (a.local.empty() || !a.prefixlen) continue;
      out.push_back(a.local + "/" + std::to_string(*a.prefixlen));
    }
  }
  return {};
}

Error parseRoutes(std::string_view text, std::string_view family,
                  std::vector<routing::Route>& out) {
  std::vector<IpRoute> routes;
  if (blank(text)) return {};
  if (Error err = json::decode(text, routes, json::Mode::Lenient))
    return parseFailure("ip -json route", err);
  // Not const, so that the strings can be moved into the result.
  for (IpRoute& r : routes) {
    if (r.dst.empty()) continue;
    routing::Route route;
    route.Family = std::string(family);
    setTable(rawText(r.table), route.TableID, route.TableName);
    // No separate length is passed because a route has it inside dst, or is a single host without
    // one.
    route.Destination = prefixOf(r.dst, std::nullopt, family);
    route.Gateway = std::move(r.gateway);
    route.Device = std::move(r.dev);
    route.PreferredSource = std::move(r.prefsrc);
    route.Metric = r.metric;
    route.Protocol = std::move(r.protocol);
    route.Scope = std::move(r.scope);
    route.Type = r.type.empty() ? "unicast" : std::move(r.type);
    route.Source = std::string(kCollectedSource);
    out.push_back(std::move(route));
  }
  return {};
}

Error parseRules(std::string_view text, std::string_view family, std::vector<routing::Rule>& out) {
  std::vector<IpRule> rules;
  if (blank(text)) return {};
  if (Error err = json::decode(text, rules, json::Mode::Lenient))
    return parseFailure("ip -json rule", err);
  for (IpRule& r : rules) {
    routing::Rule rule;
    rule.Family = std::string(family);
    rule.Priority = r.priority;
    const std::string table = rawText(r.table);
    // setTable reads empty text as main, so a rule without a table, such as one with the action
    // "unreachable", must not reach it. Its id and name then stay unset.
    if (!table.empty()) setTable(table, rule.TableID, rule.TableName);
    if (!r.src.empty() && r.src != "all") rule.From = prefixOf(r.src, r.srclen, family);
    if (!r.dst.empty() && r.dst != "all") rule.To = prefixOf(r.dst, r.dstlen, family);
    rule.FwMark = rawText(r.fwmark);
    rule.FwMask = rawText(r.fwmask);
    rule.InputInterface = std::move(r.iif);
    rule.OutputInterface = std::move(r.oif);
    rule.Action = std::move(r.action);
    rule.Protocol = std::move(r.protocol);
    rule.SuppressPrefixLength = r.suppressPrefixlen;
    rule.Source = std::string(kCollectedSource);
    out.push_back(std::move(rule));
  }
  return {};
}

namespace {

// Where iproute2 installs ip; PATH is not consulted, so nothing in the
// caller's environment can put another program in its place.
const char* findIp() {
  // The first path that exists and is executable wins, so the order matters where several are
  // present.
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// 32 MiB, a limit on what is held in memory for one command.
constexpr std::size_t kMaxOutput = 32u << 20;

// Runs ip with args and returns its standard output.
Error runIp(std::initializer_list<const char*> args, std::string& out) {
  const char* ip = findIp();
  if (!ip) return Error("ip (iproute2) is not installed; install it or pass --snapshot FILE");
  // The list must start with the program's name and end with a null pointer. The casts only
  // satisfy the parameter type, as posix_spawn does not modify the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ip"));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  std::string cmd = "ip";
  for (const char* a : args) (cmd += ' ') += a;

  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the new program. The copy that dup2 makes
  // on standard output does not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, ip, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so rc is used for the message and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    return Error("cannot run " + cmd + ": " + std::strerror(rc));
  }
  std::string text;
  bool tooLong = false;
  char buf[65536];
  // Reads until end of file, which comes only when no write end is left open. That is why the
  // parent has closed its own copy above; otherwise this loop would wait forever.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Checked before appending, so text never grows past the limit.
    if (text.size() + static_cast<std::size_t>(n) > kMaxOutput) {
      tooLong = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);  // a child still writing gets SIGPIPE and ends
  // Waiting comes after reading: a child with more output than the pipe holds blocks until someone
  // reads it, and would never exit if waited for first. The wait is also needed on the tooLong
  // path, to leave no zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status, because a child ended by SIGPIPE would otherwise be reported
  // with the message about -json support.
  if (tooLong) return Error(cmd + " printed more than " + std::to_string(kMaxOutput) + " bytes");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error(cmd + " failed; check that iproute2 supports -json, or pass --snapshot FILE");
  out = std::move(text);
  return {};
}

}  // namespace

Error collectSnapshot(protocol::NetworkSnapshot& out) {
  protocol::NetworkSnapshot s;
  // Creates the four lists even if they stay empty: the parse functions are given references into
  // them, and an empty list says "none found" where an unset one says nothing.
  s.Addresses.emplace();
  s.Routes.emplace();
  s.Rules.emplace();
  s.Configured.emplace();
  std::string text;
  if (Error err = runIp({"-json", "addr", "show"}, text)) return err;
  if (Error err = parseAddresses(text, *s.Addresses)) return err;
  // Two commands for each family, plus the address query above. runIp replaces text on each call,
  // so the buffer can be reused.
  for (const auto& [flag, family] : {std::pair{"-4", "inet"}, std::pair{"-6", "inet6"}}) {
    if (Error err = runIp({"-json", flag, "route", "show", "table", "all"}, text)) return err;
    if (Error err = parseRoutes(text, family, *s.Routes)) return err;
    if (Error err = runIp({"-json", flag, "rule", "show"}, text)) return err;
    if (Error err = parseRules(text, family, *s.Rules)) return err;
  }
  // Assigned only here, so the caller's snapshot is unchanged if any command or parse fails.
  out = std::move(s);
  return {};
}

Error readSnapshotFile(const std::string& path, protocol::NetworkSnapshot& out) {
  std::string text;
  if (Error err = readFile(path, 32u << 20, text)) return err;
  // Decoded into a local, so a file that fails halfway leaves out as it was.
  protocol::NetworkSnapshot s;
  if (Error err = json::decode(text, s, json::Mode::Strict))
    return Error(path + " is not a network snapshot: " + err.text());
  out = std::move(s);
  return {};
}

}  // namespace qx::agent
