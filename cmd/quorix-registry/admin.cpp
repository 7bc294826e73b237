#include "cmd/quorix-registry/admin.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string_view>
#include <tuple>

#include "cmd/quorix-registry/args.h"
#include "internal/platform/flag/duration.h"
#include "internal/platform/json/json.h"
#include "internal/registry/codes.h"
#include "internal/registry/postgres.h"
#include "internal/registry/store.h"

namespace qx::registry {
namespace {

// What "code create -json" prints.
struct CreatedCode {
  std::string Code;
  Time Expires;
  std::string SiteID, SiteName, EnterpriseID, EnterpriseName;
};

// One element of "samples show -json".
struct SampleView {
  int64_t ID = 0;
  int64_t Sequence = 0;
  Time Received;
  json::Raw Sample;
};

}  // namespace
}  // namespace qx::registry

template <>
struct qx::json::Fields<qx::registry::CreatedCode> {
  using R = qx::registry::CreatedCode;
  static constexpr auto list = std::tuple{field("code", &R::Code),
                                          field("expires", &R::Expires),
                                          field("site_id", &R::SiteID),
                                          field("site_name", &R::SiteName),
                                          field("enterprise_id", &R::EnterpriseID),
                                          field("enterprise_name", &R::EnterpriseName)};
};

template <>
struct qx::json::Fields<qx::registry::SampleView> {
  using R = qx::registry::SampleView;
  static constexpr auto list =
      std::tuple{field("id", &R::ID), field("sequence", &R::Sequence),
                 field("received", &R::Received), field("sample", &R::Sample)};
};

namespace qx::registry {
namespace {

constexpr OptionSpec kDB{"db", false};
constexpr OptionSpec kJSON{"json", true};

// Text from outside made safe for a terminal.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string timeText(const Time& t) {
  std::string s;
  appendRFC3339(s, t);
  return s;
}

template <class T>
Error printJSON(const T& v, std::string& out) {
  if (Error err = json::encode(v, out)) return err;
  out += '\n';
  return Error();
}

// Rows of cells printed in columns two spaces apart.
void table(const std::vector<std::vector<std::string>>& rows, std::string& out) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()));
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line.append(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
}

std::string labelled(std::string_view name, std::string_view id) {
  if (name.empty() && id.empty()) return "-";
  if (name.empty()) return printable(id);
  return printable(name) + " (" + printable(id) + ")";
}

// Why a store refused, in words for the operator.
std::string explain(const Error& err) {
  if (err == Error(codes::kDeviceNotFound)) return "no such device";
  if (err == Error(codes::kUnavailable)) return "the database is not available";
  return err.text();
}

Error codeCreate(Store& store, const Args& a, std::string& out) {
  CodeOptions o;
  if (a.has("ttl") && !flag::parseDuration(a.get("ttl"), o.ttl)) {
    return Error("invalid -ttl \"" + a.get("ttl") +
                 "\": use a positive duration such as 24h or 90m");
  }
  o.siteID = a.get("site-id");
  o.siteName = a.get("site-name");
  o.enterpriseID = a.get("enterprise-id");
  o.enterpriseName = a.get("enterprise-name");
  CreatedCode c;
  c.SiteID = o.siteID;
  c.SiteName = o.siteName;
  c.EnterpriseID = o.enterpriseID;
  c.EnterpriseName = o.enterpriseName;
  if (Error err = store.createCode(o, c.Code, c.Expires)) return Error(explain(err));
  if (a.flag("json")) return printJSON(c, out);
  out += "code        " + c.Code + "\n";
  out += "expires     " + timeText(c.Expires) + "\n";
  out += "site        " + labelled(c.SiteName, c.SiteID) + "\n";
  out += "enterprise  " + labelled(c.EnterpriseName, c.EnterpriseID) + "\n";
  out += "The code is shown this once; only its digest is stored.\n";
  return Error();
}

Error devicesList(Store& store, const Args& a, std::string& out) {
  std::vector<protocol::Device> all;
  if (Error err = store.devices(all)) return Error(explain(err));
  if (a.flag("json")) return printJSON(all, out);
  if (all.empty()) {
    out += "no devices\n";
    return Error();
  }
  std::vector<std::vector<std::string>> rows{
      {"ID", "NAME", "ADDRESS", "STATUS", "SITE", "ENTERPRISE"}};
  for (const auto& d : all) {
    rows.push_back({printable(d.ID), printable(d.Name), d.Address, d.Revoked ? "revoked" : "active",
                    labelled(d.SiteName, d.SiteID), labelled(d.EnterpriseName, d.EnterpriseID)});
  }
  table(rows, out);
  return Error();
}

Error deviceRevoke(Store& store, const Args& a, std::string& out) {
  const std::string& id = a.positional[0];
  if (Error err = store.revoke(id)) return Error(explain(err) + ": " + printable(id));
  protocol::Device d;
  if (Error err = store.device(id, d)) return Error(explain(err));
  if (a.flag("json")) return printJSON(d, out);
  out += "revoked " + printable(d.ID) + " (" + d.Address + ")\n";
  return Error();
}

Error samplesShow(Store& store, const Args& a, std::string& out) {
  const std::string& id = a.positional[0];
  int n = 10;
  if (a.has("n")) {
    const std::string v = a.get("n");
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 100000) {
      return Error("invalid -n \"" + v + "\": use a count from 1 to 100000");
    }
  }
  std::vector<StoredSample> rows;
  if (Error err = store.samples(id, n, rows)) return Error(explain(err) + ": " + printable(id));
  if (a.flag("json")) {
    std::vector<SampleView> views;
    views.reserve(rows.size());
    for (auto& r : rows) {
      views.push_back({r.id, r.sequence, r.received, json::Raw{std::move(r.body)}});
    }
    return printJSON(views, out);
  }
  if (rows.empty()) {
    out += "no samples for " + printable(id) + "\n";
    return Error();
  }
  std::vector<std::vector<std::string>> cells{{"#", "SEQUENCE", "TAKEN", "RECEIVED", "MINERS"}};
  for (const auto& r : rows) {
    protocol::Telemetry t;
    const bool read = json::decode(r.body, t, json::Mode::Lenient).ok();
    cells.push_back({std::to_string(r.id), std::to_string(r.sequence), read ? timeText(t.At) : "?",
                     timeText(r.received),
                     read ? std::to_string(t.Miners ? t.Miners->size() : 0) : "?"});
  }
  table(cells, out);
  return Error();
}

struct Command {
  std::string_view noun, verb;
  std::vector<OptionSpec> options;
  size_t positional;  // how many positional arguments after the two words
  bool creates;       // may make a new database (the others need an existing one)
  Error (*run)(Store&, const Args&, std::string&);
};

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"code",
       "create",
       {kDB, kJSON, {"ttl"}, {"site-id"}, {"site-name"}, {"enterprise-id"}, {"enterprise-name"}},
       0,
       true,
       codeCreate},
      {"devices", "list", {kDB, kJSON}, 0, false, devicesList},
      {"device", "revoke", {kDB, kJSON}, 1, false, deviceRevoke},
      {"samples", "show", {kDB, kJSON, {"n"}}, 1, false, samplesShow},
  };
  return kCommands;
}

}  // namespace

std::string usage() {
  return "usage:\n"
         "  quorix-registry serve -db DB [-listen 127.0.0.1:9090] [-key-file FILE]\n"
         "                        [-tls-cert FILE -tls-key FILE] [-metrics-listen HOST:PORT]\n"
         "                        [-sample-max-age 720h] [-sample-max-count 10000]\n"
         "      (without -key-file the key is read from QUORIX_REGISTRY_KEY)\n"
         "  quorix-registry code create -db DB [-ttl 24h] [-site-id ID] [-site-name NAME]\n"
         "                              [-enterprise-id ID] [-enterprise-name NAME] [-json]\n"
         "  quorix-registry devices list -db DB [-json]\n"
         "  quorix-registry device revoke -db DB [-json] ID\n"
         "  quorix-registry samples show -db DB [-n 10] [-json] ID\n"
         "\n"
         "DB is the path of a SQLite file, or a PostgreSQL database: a postgres:// or\n"
         "postgresql:// URL or a libpq connection string (\"host=... dbname=...\"); give\n"
         "its password in PGPASSFILE (~/.pgpass) or PGPASSWORD rather than in DB.\n"
         "serve keeps each device's samples for -sample-max-age (0: no age limit) and\n"
         "at most its newest -sample-max-count (0: no count limit).\n";
}

int runAdmin(const std::vector<std::string>& args, std::string& out, std::string& err) {
  const Command* cmd = nullptr;
  for (const Command& c : commands()) {
    if (args.size() >= 2 && args[0] == c.noun && args[1] == c.verb) cmd = &c;
  }
  if (cmd == nullptr) {
    err += usage();
    return 2;
  }
  Args a;
  if (Error e = parseArgs({args.begin() + 2, args.end()}, cmd->options, a)) {
    err += "quorix-registry: " + e.text() + "\n" + usage();
    return 2;
  }
  if (a.help) {
    out += usage();
    return 0;
  }
  if (a.positional.size() != cmd->positional) {
    err += "quorix-registry: " + std::string(cmd->noun) + " " + std::string(cmd->verb) + " takes " +
           (cmd->positional == 0 ? "no arguments" : "one device id") + "\n" + usage();
    return 2;
  }
  if (a.get("db").empty()) {
    err += "quorix-registry: -db is required\n";
    return 2;
  }
  StoreOptions o;
  o.path = a.get("db");
  std::error_code ec;
  if (!cmd->creates && !isPostgres(o.path) && !std::filesystem::exists(o.path, ec)) {
    err += "quorix-registry: no database at " + o.path + "\n";
    return 1;
  }
  o.log = [&err](std::string_view m) {
    err += "quorix-registry: storage: " + std::string(m) + "\n";
  };
  std::unique_ptr<Store> store;
  if (Error e = Store::open(std::move(o), store)) {
    err += "quorix-registry: " + e.text() + "\n";
    return 1;
  }
  if (Error e = cmd->run(*store, a, out)) {
    err += "quorix-registry: " + e.text() + "\n";
    return 1;
  }
  return 0;
}

}  // namespace qx::registry
