/*
 * Runs the one-shot administration commands of quorix-registry against its database and renders
 * each result as a text table or as JSON. runAdmin matches the leading words against the table
 * from commands(), parses the rest with that entry's options, opens a store if the entry needs
 * one, and calls the entry's function with a Run holding the store, arguments, output and log. The
 * functions append to the output string and return an Error, which runAdmin turns into a message
 * and an exit status. For most JSON output, rows from the store are first copied into View
 * structs, whose Fields specializations name the JSON keys.
 */
#include "cmd/quorix-registry/admin.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include "cmd/quorix-registry/admin_run.h"
#include "cmd/quorix-registry/args.h"
#include "cmd/quorix-registry/logging.h"
#include "cmd/quorix-registry/operator_commands.h"
#include "cmd/quorix-registry/status_options.h"
#include "internal/platform/flag/duration.h"
#include "internal/platform/json/json.h"
#include "internal/registry/codes.h"
#include "internal/registry/postgres.h"
#include "internal/registry/sqlite.h"
#include "internal/registry/store.h"

namespace qx::registry {
namespace {

// What "code create -json" prints.
struct CreatedCode {
  // createCode fills Code and Expires; the site and enterprise values are copied from the options
  // as typed, not read back from the store.
  std::string Code;
  Time Expires;
  std::string SiteID, SiteName, EnterpriseID, EnterpriseName;
};

// One element of "audit list -json".
struct AuditView {
  int64_t ID = 0;
  Time At;
  std::string Actor, Source, Action, Target;
  // The stored detail is JSON text already, so it is wrapped in Raw instead of being held as a
  // plain string.
  json::Raw Detail;
};

// What "status -json" prints.
struct StatusView {
  int64_t SchemaVersion = 0;
  int64_t Devices = 0, Revoked = 0, UnusedCodes = 0, Samples = 0;
  // Stays empty while the store holds no sample, so that no made-up time is printed.
  std::optional<Time> LastSample;
};

// The counts and totals of "fleet -json", for the fleet and for each site:
// devices and miners by status (every status present), and the hash rate
// and power of the online devices' newest samples.
struct FleetView {
  // A view built by emptyFleetView starts with every status at 0; one built directly would have
  // empty maps.
  std::string SiteID, SiteName;  // empty for the fleet
  std::map<std::string, int64_t> Devices, Miners;
  double HashrateTH = 0, PowerW = 0;
};
struct FleetSummaryView {
  Time At;
  FleetView Fleet;
  std::vector<FleetView> Sites;
};

// One element of "incidents list -json".
struct IncidentView {
  int64_t ID = 0;
  std::string Kind, DeviceID, Miner, SiteID;
  Time Opened;
  std::optional<Time> Resolved;
};

// What "miners list -json" prints: the device's status and its miners
// (gone ones left out), by key.
struct MinerView {
  std::string Key, ID, Address, Model, Serial, Status, Error;
  // Optional, so that a reading the miner did not give stays distinct from a reading of 0.
  std::optional<double> HashrateTH, HashrateAverageTH, Temperature, PowerW;
  Time FirstSeen, LastSeen;
};
struct MinersView {
  Time At;
  std::string DeviceID, DeviceStatus;
  std::vector<MinerView> Miners;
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

// A specialization has to stand in a namespace that encloses qx::json, so the registry namespaces
// are closed above and opened again below. It must also come before the first printJSON of its
// type. The quoted keys are what scripts read: a member can be renamed freely, a key cannot.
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
struct qx::json::Fields<qx::registry::AuditView> {
  using R = qx::registry::AuditView;
  static constexpr auto list = std::tuple{field("id", &R::ID),         field("time", &R::At),
                                          field("actor", &R::Actor),   field("source", &R::Source),
                                          field("action", &R::Action), field("target", &R::Target),
                                          field("detail", &R::Detail)};
};

template <>
struct qx::json::Fields<qx::registry::StatusView> {
  using R = qx::registry::StatusView;
  static constexpr auto list = std::tuple{field("schema_version", &R::SchemaVersion),
                                          field("devices", &R::Devices),
                                          field("revoked", &R::Revoked),
                                          field("unused_codes", &R::UnusedCodes),
                                          field("samples", &R::Samples),
                                          field("last_sample", &R::LastSample)};
};

template <>
struct qx::json::Fields<qx::registry::SampleView> {
  using R = qx::registry::SampleView;
  static constexpr auto list =
      std::tuple{field("id", &R::ID), field("sequence", &R::Sequence),
                 field("received", &R::Received), field("sample", &R::Sample)};
};

template <>
struct qx::json::Fields<qx::registry::FleetView> {
  using R = qx::registry::FleetView;
  // The site fields are dropped when empty, so the fleet's own totals carry no site keys, while
  // zero counts and sums are still printed.
  static constexpr auto list = std::tuple{field("site_id", &R::SiteID, json::Omit::Empty),
                                          field("site_name", &R::SiteName, json::Omit::Empty),
                                          field("devices", &R::Devices),
                                          field("miners", &R::Miners),
                                          field("hashrate_th", &R::HashrateTH),
                                          field("power_w", &R::PowerW)};
};

template <>
struct qx::json::Fields<qx::registry::FleetSummaryView> {
  using R = qx::registry::FleetSummaryView;
  static constexpr auto list =
      std::tuple{field("at", &R::At), field("fleet", &R::Fleet), field("sites", &R::Sites)};
};

template <>
struct qx::json::Fields<qx::registry::MinerView> {
  using R = qx::registry::MinerView;
  static constexpr auto list = std::tuple{field("key", &R::Key),
                                          field("id", &R::ID),
                                          field("address", &R::Address),
                                          field("model", &R::Model),
                                          field("serial", &R::Serial),
                                          field("status", &R::Status),
                                          field("error", &R::Error),
                                          field("hashrate_th", &R::HashrateTH),
                                          field("hashrate_avg_th", &R::HashrateAverageTH),
                                          field("temperature", &R::Temperature),
                                          field("power_w", &R::PowerW),
                                          field("first_seen", &R::FirstSeen),
                                          field("last_seen", &R::LastSeen)};
};

template <>
struct qx::json::Fields<qx::registry::MinersView> {
  using R = qx::registry::MinersView;
  static constexpr auto list =
      std::tuple{field("at", &R::At), field("device_id", &R::DeviceID),
                 field("device_status", &R::DeviceStatus), field("miners", &R::Miners)};
};

template <>
struct qx::json::Fields<qx::registry::IncidentView> {
  using R = qx::registry::IncidentView;
  static constexpr auto list = std::tuple{field("id", &R::ID),
                                          field("kind", &R::Kind),
                                          field("device_id", &R::DeviceID),
                                          field("miner", &R::Miner),
                                          field("site_id", &R::SiteID),
                                          field("opened", &R::Opened),
                                          field("resolved", &R::Resolved)};
};

namespace qx::registry {
namespace {

using namespace cli;

// Creates an enrollment code, logs the audit event and prints the code. An error from the store
// returns before anything is printed.
Error codeCreate(const Run& r) {
  Store& store = *r.store;
  const Args& a = r.a;
  std::string& out = r.out;
  CodeOptions o;
  o.by = commandLineActor();
  // o.ttl keeps its CodeOptions default unless -ttl is given; parseDuration writes straight into
  // it.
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
  AuditEvent recorded;
  if (Error err = store.createCode(o, c.Code, c.Expires, &recorded)) return Error(explain(err));
  // The fields list what the code is bound to and when it expires, but not the code itself: the
  // log must never hold one. Keep c.Code out when adding fields.
  logAudit(r.log, recorded,
           {{"site_id", o.siteID},
            {"site_name", o.siteName},
            {"enterprise_id", o.enterpriseID},
            {"enterprise_name", o.enterpriseName},
            {"expires", timeText(c.Expires)}});
  if (a.flag("json")) return printJSON(c, out);
  out += "code        " + c.Code + "\n";
  out += "expires     " + timeText(c.Expires) + "\n";
  out += "site        " + labelled(c.SiteName, c.SiteID) + "\n";
  out += "enterprise  " + labelled(c.EnterpriseName, c.EnterpriseID) + "\n";
  out += "The code is shown this once; only its digest is stored.\n";
  return Error();
}

Error devicesList(const Run& r) {
  const Args& a = r.a;
  std::string& out = r.out;
  std::vector<protocol::Device> all;
  if (Error err = r.store->devices(all)) return Error(explain(err));
  // JSON prints the device records alone. It returns before the status query, so status and last
  // seen appear only in the table.
  if (a.flag("json")) return printJSON(all, out);
  if (all.empty()) {
    out += "no devices\n";
    return Error();
  }
  // Status and last seen come from the fleet data (serve -fleet): a device
  // without it is offline and never seen.
  StatusOptions so;
  if (Error err = statusOptions(a, so)) return err;
  std::vector<DeviceStatusRow> status;
  if (Error err = r.store->fleetStatus(Time::now().utc(), so, status)) return Error(explain(err));
  // The keys are views into the id strings of status and the values point at its elements, so
  // status must not change or go away while byID is in use.
  std::map<std::string_view, const DeviceStatusRow*> byID;
  for (const DeviceStatusRow& d : status) byID.emplace(d.id, &d);
  std::vector<std::vector<std::string>> rows{
      {"ID", "NAME", "ADDRESS", "STATUS", "LAST SEEN", "SITE", "ENTERPRISE"}};
  for (const auto& d : all) {
    const auto found = byID.find(d.ID);
    const DeviceStatusRow* s = found == byID.end() ? nullptr : found->second;
    // The fallback for a device that fleetStatus gave no row. Revocation is known from the device
    // record itself, so it shows even then; where there is a row, its status replaces this one.
    std::string state = d.Revoked ? "revoked" : "offline";
    std::string seen = "-";
    if (s != nullptr) {
      state = statusName(s->status);
      if (s->lastSeen) seen = timeText(s->lastSeen->utc());
    }
    rows.push_back({printable(d.ID), printable(d.Name), d.Address, state, seen,
                    labelled(d.SiteName, d.SiteID), labelled(d.EnterpriseName, d.EnterpriseID)});
  }
  table(rows, out);
  return Error();
}

// An empty count of each status, so that every one is shown.
FleetView emptyFleetView() {
  FleetView v;
  // count adds to these same entries, so both must build the key with statusName; a different
  // spelling would leave a 0 here and start a second entry.
  for (DeviceStatus d : kDeviceStatuses) v.Devices[std::string(statusName(d))] = 0;
  for (MinerStatus m : kMinerStatuses) v.Miners[std::string(statusName(m))] = 0;
  return v;
}

// Adds one device to a running total. fleetSummary calls it twice for each device, once for the
// fleet and once for its site, so the device and miner counts of the sites add up to the fleet's.
void count(FleetView& v, const DeviceStatusRow& d) {
  ++v.Devices[std::string(statusName(d.status))];
  for (const MinerStatusRow& m : d.miners) ++v.Miners[std::string(statusName(m.status))];
  // Nothing here looks at the status: whatever the row carries is added, and an absent value adds
  // 0. A device at 100 TH/s and one without a value make 100.
  v.HashrateTH += d.hashrateTH.value_or(0);
  v.PowerW += d.powerW.value_or(0);
}

// A map iterates in key order, so the names come out alphabetically and not in the order of
// kDeviceStatuses. Offline 1 and online 3 give "offline=1 online=3"; zero counts are written too.
std::string countsText(const std::map<std::string, int64_t>& counts) {
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += " ";
    out += name + "=" + std::to_string(n);
  }
  return out;
}

// One decimal, rounded: 12.96 becomes "13.0". Only the tables use this; JSON gets the unrounded
// double.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Builds the fleet total and the totals of each site in a single pass over the device rows, then
// prints both. Bad status options are refused before the store is asked.
Error fleetSummary(const Run& r) {
  StatusOptions so;
  if (Error err = statusOptions(r.a, so)) return err;
  FleetSummaryView v;
  // Taken once, so that the time shown is the very instant the statuses were worked out for.
  v.At = Time::now().utc();
  std::vector<DeviceStatusRow> devices;
  if (Error err = r.store->fleetStatus(v.At, so, devices)) return Error(explain(err));
  v.Fleet = emptyFleetView();
  // Maps a site id to its index in v.Sites. An index stays right when push_back moves the
  // elements, which a pointer or reference would not.
  std::map<std::string, size_t> siteAt;
  for (const DeviceStatusRow& d : devices) {
    count(v.Fleet, d);
    // The size before the push is the index the new element will get: the third site met is
    // entered with 2 and then becomes v.Sites[2]. For a site met before, emplace changes nothing
    // and it->second is the index from then. The site's name is taken from the first of its
    // devices.
    auto [it, added] = siteAt.emplace(d.siteID, v.Sites.size());
    if (added) {
      v.Sites.push_back(emptyFleetView());
      v.Sites.back().SiteID = d.siteID;
      v.Sites.back().SiteName = d.siteName;
    }
    count(v.Sites[it->second], d);
  }
  // Rows come in the order of the devices, so sites are sorted by id for a steady output. The
  // indexes in siteAt no longer fit after this, so count must not be called through them from here
  // on.
  std::sort(v.Sites.begin(), v.Sites.end(),
            [](const FleetView& a, const FleetView& b) { return a.SiteID < b.SiteID; });
  if (r.a.flag("json")) return printJSON(v, r.out);
  std::vector<std::vector<std::string>> rows{
      {"SITE", "HASHRATE TH/S", "POWER W", "DEVICES", "MINERS"}};
  const auto row = [&rows](std::string name, const FleetView& f) {
    rows.push_back({std::move(name), number(f.HashrateTH), number(f.PowerW), countsText(f.Devices),
                    countsText(f.Miners)});
  };
  // The fleet row comes first, ahead of the sorted sites.
  row("(fleet)", v.Fleet);
  for (const FleetView& f : v.Sites) row(labelled(f.SiteName, f.SiteID), f);
  table(rows, r.out);
  return Error();
}

// Lists incidents, narrowed by -open and -site. Both filters go to the store in the query, and the
// rows are printed in the order the store returns them.
Error incidentsList(const Run& r) {
  IncidentQuery q;
  q.openOnly = r.a.flag("open");
  q.siteID = r.a.get("site");
  std::vector<Incident> all;
  if (Error err = r.store->incidents(q, all)) return Error(explain(err));
  std::vector<IncidentView> views;
  for (const Incident& i : all) {
    // The values are matched to IncidentView by position. Kind, device, miner and site are all
    // strings, so a swapped pair would still compile and end up under the wrong key.
    views.push_back({i.id, i.kind, i.deviceID, i.minerKey, i.siteID, i.opened, i.resolved});
  }
  // Tested before the empty case, so that a script always gets JSON, also when there are no
  // incidents. The other lists do the same.
  if (r.a.flag("json")) return printJSON(views, r.out);
  if (views.empty()) {
    r.out += "no incidents\n";
    return Error();
  }
  std::vector<std::vector<std::string>> rows{
      {"ID", "KIND", "DEVICE", "MINER", "SITE", "OPENED", "RESOLVED"}};
  for (const IncidentView& i : views) {
    rows.push_back({std::to_string(i.ID), i.Kind, printable(i.DeviceID),
                    i.Miner.empty() ? "-" : printable(i.Miner), printable(i.SiteID),
                    timeText(i.Opened), i.Resolved ? timeText(*i.Resolved) : "open"});
  }
  table(rows, r.out);
  return Error();
}

// A missing reading prints as "-" and a measured zero as "0.0".
std::string optNumber(const std::optional<double>& v) { return v ? number(*v) : "-"; }

// Shows the miners of one device as deviceDetail works them out for the present moment. The table
// leaves out the id, address, serial, error, first-seen time and the device's own status, which
// only the JSON has.
Error minersList(const Run& r) {
  StatusOptions so;
  if (Error err = statusOptions(r.a, so)) return err;
  // runAdmin has checked that there is exactly one positional argument, as this command's table
  // entry asks, so the index is valid.
  const std::string& id = r.a.positional[0];
  MinersView v;
  v.At = Time::now().utc();
  DeviceDetail d;
  bool found = false;
  if (Error err = r.store->deviceDetail(id, v.At, so, d, found)) return Error(explain(err));
  // An unknown device is reported through found and not as an error. It is turned into the
  // not-found code here, so that explain words it as it does the store's errors, and the command
  // fails instead of listing no miners.
  if (!found) return Error(explain(Error(codes::kDeviceNotFound)) + ": " + printable(id));
  v.DeviceID = d.device.id;
  v.DeviceStatus = statusName(d.device.status);
  for (const MinerStatusRow& m : d.miners) {
    const MinerState& s = m.state;
    // Filled by position, in the order of MinerView's members. Runs of neighbours share a type
    // (the strings, the four readings, the two times), so a new member must go in at the same
    // place in both.
    v.Miners.push_back({s.key, s.id, s.address, s.model, s.serial,
                        std::string(statusName(m.status)), s.error, s.hashrateTH, s.hashrateAverage,
                        s.temperature, s.powerW, s.firstSeen, s.lastSeen});
  }
  if (r.a.flag("json")) return printJSON(v, r.out);
  if (v.Miners.empty()) {
    r.out += "no miners\n";
    return Error();
  }
  std::vector<std::vector<std::string>> rows{{"KEY", "MODEL", "STATUS", "HASHRATE TH/S",
                                              "AVERAGE TH/S", "TEMP C", "POWER W", "LAST SEEN"}};
  for (const MinerView& m : v.Miners) {
    rows.push_back({printable(m.Key), m.Model.empty() ? "-" : printable(m.Model), m.Status,
                    optNumber(m.HashrateTH), optNumber(m.HashrateAverageTH),
                    optNumber(m.Temperature), optNumber(m.PowerW), timeText(m.LastSeen.utc())});
  }
  table(rows, r.out);
  return Error();
}

// Revokes one device, then reads it again to print it as it now stands. If that second read fails
// the command exits with 1, although the revocation has been made.
Error deviceRevoke(const Run& r) {
  Store& store = *r.store;
  const Args& a = r.a;
  std::string& out = r.out;
  const std::string& id = a.positional[0];
  AuditEvent recorded;
  if (Error err = store.revoke(id, commandLineActor(), &recorded)) {
    return Error(explain(err) + ": " + printable(id));
  }
  // An id of 0 means revoke handed back no event, so there is none to log.
  if (recorded.id != 0) logAudit(r.log, recorded);
  protocol::Device d;
  if (Error err = store.device(id, d)) return Error(explain(err));
  if (a.flag("json")) return printJSON(d, out);
  out += "revoked " + printable(d.ID) + " (" + d.Address + ")\n";
  return Error();
}

// Prints up to n stored samples of one device: with -json the stored bodies themselves, otherwise
// a line for each with what can be read from the body.
Error samplesShow(const Run& r) {
  Store& store = *r.store;
  const Args& a = r.a;
  std::string& out = r.out;
  const std::string& id = a.positional[0];
  int n = 10;
  // Checked for presence, so that an empty -n value is refused below and does not fall back to 10.
  if (a.has("n")) {
    const std::string v = a.get("n");
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // All three tests are needed. "25x" parses as 25 but stops before the x, so end falls short;
    // "99999999999" does not fit an int and sets ec; "0" parses cleanly and fails the range.
    if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 100000) {
      return Error("invalid -n \"" + v + "\": use a count from 1 to 100000");
    }
  }
  std::vector<StoredSample> rows;
  if (Error err = store.samples(id, n, rows)) return Error(explain(err) + ": " + printable(id));
  if (a.flag("json")) {
    std::vector<SampleView> views;
    views.reserve(rows.size());
    // The loop variable hides the Run parameter r; that is why a and out were taken from it at the
    // top. The bodies can be moved out because rows is not used again on this path.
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
    // A body that cannot be decoded still gets its row, with "?" for the two values that come from
    // the body. The id, sequence and received time are stored beside it and do not depend on it.
    const bool read = json::decode(r.body, t, json::Mode::Lenient).ok();
    cells.push_back({std::to_string(r.id), std::to_string(r.sequence), read ? timeText(t.At) : "?",
                     timeText(r.received),
                     read ? std::to_string(t.Miners ? t.Miners->size() : 0) : "?"});
  }
  table(cells, out);
  return Error();
}

// -since: a duration back from now (24h) or an RFC 3339 instant.
Error sinceOption(const Args& a, Time& since) {
  // Without -since the result is the zero Time, so that no event is too old to be listed.
  since = Time();
  if (!a.has("since")) return Error();
  const std::string v = a.get("since");
  std::chrono::nanoseconds back{};
  // Tried as a duration first: 24h gives the instant 24 hours ago and 0s gives now. A negative one
  // would lie in the future, so it is not taken; it falls through to the RFC 3339 parse and ends
  // in the error below.
  if (flag::parseDuration(v, back) && back.count() >= 0) {
    since = Time::now().add(-back);
    return Error();
  }
  if (parseRFC3339(v, since)) return Error();
  return Error("invalid -since \"" + v + "\": use a duration such as 24h or an RFC 3339 time");
}

// Lists the audit trail from -since on, in the order the store returns it.
Error auditList(const Run& r) {
  Time since;
  if (Error err = sinceOption(r.a, since)) return err;
  std::vector<AuditEvent> all;
  if (Error err = r.store->auditEvents(since, all)) return Error(explain(err));
  if (r.a.flag("json")) {
    std::vector<AuditView> views;
    views.reserve(all.size());
    for (AuditEvent& e : all) {
      // By position again, and here the source comes before the action, unlike in the table's
      // columns. The strings are moved because all is not used after this branch.
      views.push_back({e.id, e.at.utc(), std::move(e.actor), std::move(e.source),
                       std::move(e.action), std::move(e.target), json::Raw{std::move(e.detail)}});
    }
    return printJSON(views, r.out);
  }
  if (all.empty()) {
    r.out += "no audit events\n";
    return Error();
  }
  std::vector<std::vector<std::string>> rows{
      {"TIME", "ACTOR", "ACTION", "TARGET", "SOURCE", "DETAIL"}};
  for (const AuditEvent& e : all) {
    rows.push_back({timeText(e.at.utc()), printable(e.actor), printable(e.action),
                    printable(e.target), printable(e.source),
                    e.detail == "{}" ? "-" : printable(e.detail)});
  }
  table(rows, r.out);
  return Error();
}

// Prints the store's totals, as JSON or as two columns with the labels on the left, so this table
// has no heading row.
Error status(const Run& r) {
  StoreStatus s;
  if (Error err = r.store->status(s)) return Error(explain(err));
  if (r.a.flag("json")) {
    // lastSample means something only when anySample is set, so both outputs test that first: the
    // view keeps its empty value and the table says "none".
    StatusView v{s.version, s.devices, s.revoked, s.unusedCodes, s.samples, std::nullopt};
    if (s.anySample) v.LastSample = s.lastSample.utc();
    return printJSON(v, r.out);
  }
  std::vector<std::vector<std::string>> rows{
      {"schema version", std::to_string(s.version)},
      {"devices", std::to_string(s.devices) + " (" + std::to_string(s.revoked) + " revoked)"},
      {"unused codes", std::to_string(s.unusedCodes)},
      {"samples", std::to_string(s.samples)},
      {"last sample", s.anySample ? timeText(s.lastSample.utc()) : "none"}};
  table(rows, r.out);
  return Error();
}

// A copy of a SQLite database; PostgreSQL has its own tools for that.
Error backup(const Run& r) {
  const std::string db = r.a.get("db");
  // Refused before the log lines below, which write db in full: by then it can only be a file
  // path, not a connection string that may hold a password.
  if (isPostgres(db)) {
    return Error(
        "backup copies SQLite databases; for PostgreSQL use pg_dump (a logical copy) or "
        "pg_basebackup (a copy of the whole server)");
  }
  // This command runs without a store, so r.store is null here and must not be used; backupSQLite
  // is given the path instead.
  const std::string& file = r.a.positional[0];
  r.log.debug("backup_started", {{"db", db}, {"file", file}});
  if (Error err = backupSQLite(db, file, std::chrono::seconds(30))) return err;
  r.log.info("backup_done", {{"db", db}, {"file", file}});
  r.out += "backed up " + printable(db) + " to " + printable(file) + "\n";
  return Error();
}

// Tells runAdmin what to do about the database before the command runs. Existing and NoStore both
// require a SQLite file to be there already; only NewOrOld lets a missing one be created.
enum class Needs {
  NewOrOld,  // a store, made when missing (code create)
  Existing,  // a store on an existing database
  NoStore,   // no store: the command opens what it needs
};

// One row of the command table. A function given here can rely on what runAdmin checked from its
// row: the number of positional arguments, a non-empty -db, and a store unless needs is NoStore.
struct Command {
  std::string_view noun, verb;  // verb empty: a command of one word
  std::vector<OptionSpec> options;
  std::string_view positional;  // what follows the words, e.g. "one device id"; empty: nothing
  Needs needs;
  Error (*run)(const Run&);
};

// The single list of commands that runAdmin searches. It is built on the first call and lives
// until the program ends, so pointers into it stay valid. An option marked true, such as open, is
// read with flag(); one without the mark, such as site, is read with get(). A new command needs
// its row here and its lines in usage(), which is written by hand.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"code",
       "create",
       {kDB,
        kJSON,
        kLogFormat,
        kLogLevel,
        {"ttl"},
        {"site-id"},
        {"site-name"},
        {"enterprise-id"},
        {"enterprise-name"}},
       {},
       Needs::NewOrOld,
       codeCreate},
      {"devices",
       "list",
       {kDB, kJSON, kLogFormat, kLogLevel, kStatusOptions[0], kStatusOptions[1]},
       {},
       Needs::Existing,
       devicesList},
      {"device",
       "revoke",
       {kDB, kJSON, kLogFormat, kLogLevel},
       "one device id",
       Needs::Existing,
       deviceRevoke},
      {"samples",
       "show",
       {kDB, kJSON, kLogFormat, kLogLevel, {"n"}},
       "one device id",
       Needs::Existing,
       samplesShow},
      {"audit",
       "list",
       {kDB, kJSON, kLogFormat, kLogLevel, {"since"}},
       {},
       Needs::Existing,
       auditList},
      {"status", "", {kDB, kJSON, kLogFormat, kLogLevel}, {}, Needs::Existing, status},
      {"fleet",
       "",
       {kDB, kJSON, kLogFormat, kLogLevel, kStatusOptions[0], kStatusOptions[1], kStatusOptions[2],
        kStatusOptions[3]},
       {},
       Needs::Existing,
       fleetSummary},
      {"miners",
       "list",
       {kDB, kJSON, kLogFormat, kLogLevel, kStatusOptions[0], kStatusOptions[1], kStatusOptions[2],
        kStatusOptions[3]},
       "one device id",
       Needs::Existing,
       minersList},
      {"incidents",
       "list",
       {kDB, kJSON, kLogFormat, kLogLevel, {"open", true}, {"site"}},
       {},
       Needs::Existing,
       incidentsList},
      {"backup", "", {kDB, kLogFormat, kLogLevel}, "one file", Needs::NoStore, backup},
      {"operator",
       "add",
       {kDB,
        kJSON,
        kLogFormat,
        kLogLevel,
        {"role"},
        {"sites"},
        {"enterprise"},
        {"generate-password", true}},
       "one operator name",
       Needs::NewOrOld,
       operatorAdd},
      {"operator", "list", {kDB, kJSON, kLogFormat, kLogLevel}, {}, Needs::Existing, operatorList},
      {"operator",
       "passwd",
       {kDB, kJSON, kLogFormat, kLogLevel, {"generate-password", true}},
       "one operator name",
       Needs::Existing,
       operatorPasswd},
      {"operator",
       "remove",
       {kDB, kJSON, kLogFormat, kLogLevel},
       "one operator name",
       Needs::Existing,
       operatorRemove},
      {"operator",
       "token create",
       {kDB, kJSON, kLogFormat, kLogLevel, {"ttl"}},
       "one operator name",
       Needs::Existing,
       operatorTokenCreate},
  };
  return kCommands;
}

}  // namespace

// The whole help text. -help puts it on the normal output with status 0; an unknown command, a bad
// option or a wrong number of arguments puts it on the error output with status 2. It names option
// defaults in words, so a changed default or option has to be changed here as well. It also
// describes serve, which has no row in commands(): runAdmin would answer that word with this text.
std::string usage() {
  return "usage:\n"
         "  quorix-registry serve -db DB [-listen 127.0.0.1:9090] [-key-file FILE]\n"
         "                        [-tls-cert FILE -tls-key FILE] [-metrics-listen HOST:PORT]\n"
         "                        [-admin-listen HOST:PORT [-hub-url URL]]\n"
         "                        [-sample-max-age 720h] [-sample-max-count 10000]\n"
         "                        [-fleet [-rollup-minute-retention 168h]\n"
         "                         [-rollup-hour-retention 8760h] [-incident-confirm 2m]\n"
         "                         [-stale-after 3m] [-offline-after 15m] [-hot-at 85]\n"
         "                         [-degraded-below 0.8] [-fleet-metrics-every 15s]\n"
         "                         [-incident-webhook URL\n"
         "                          -incident-webhook-secret-file FILE\n"
         "                          [-incident-webhook-ca-file FILE]]]\n"
         "      (without -key-file the key is read from QUORIX_REGISTRY_KEY)\n"
         "  quorix-registry code create -db DB [-ttl 24h] [-site-id ID] [-site-name NAME]\n"
         "                              [-enterprise-id ID] [-enterprise-name NAME] [-json]\n"
         "  quorix-registry devices list -db DB [-json] [-stale-after 3m] [-offline-after 15m]\n"
         "  quorix-registry device revoke -db DB [-json] ID\n"
         "  quorix-registry samples show -db DB [-n 10] [-json] ID\n"
         "  quorix-registry audit list -db DB [-since 24h|RFC3339] [-json]\n"
         "  quorix-registry status -db DB [-json]\n"
         "  quorix-registry fleet -db DB [-json] [-stale-after 3m] [-offline-after 15m]\n"
         "                        [-hot-at 85] [-degraded-below 0.8]\n"
         "  quorix-registry miners list -db DB [-json] [-stale-after 3m] [-offline-after 15m]\n"
         "                              [-hot-at 85] [-degraded-below 0.8] ID\n"
         "  quorix-registry incidents list -db DB [-open] [-site ID] [-json]\n"
         "  quorix-registry backup -db DB FILE\n"
         "  quorix-registry operator add -db DB -role admin|viewer\n"
         "                               [-sites S1,S2 | -enterprise E] [-generate-password] NAME\n"
         "  quorix-registry operator list -db DB [-json]\n"
         "  quorix-registry operator passwd -db DB [-generate-password] NAME\n"
         "  quorix-registry operator remove -db DB NAME\n"
         "  quorix-registry operator token create -db DB [-ttl 720h] NAME\n"
         "Every command also takes -log-format text|json and -log-level debug|info|warn|error.\n"
         "\n"
         "DB is the path of a SQLite file, or a PostgreSQL database: a postgres:// or\n"
         "postgresql:// URL or a libpq connection string (\"host=... dbname=...\"); give\n"
         "its password in PGPASSFILE (~/.pgpass) or PGPASSWORD rather than in DB.\n"
         "serve keeps each device's samples for -sample-max-age (0: no age limit) and\n"
         "at most its newest -sample-max-count (0: no count limit).\n"
         "With -fleet, serve also derives fleet data from each sample (miners, per-device\n"
         "and per-site rollups by minute and by hour, kept as the -rollup-* options say;\n"
         "0: for ever), and in the background from samples stored without it; every 5 s\n"
         "it opens an incident for a device offline or a miner down, hot, degraded or in\n"
         "serial conflict once that has held for -incident-confirm, and resolves it when\n"
         "it ends. fleet shows devices and miners by status, hash rate and power, per\n"
         "site; miners list shows one device's miners, each with its status, hash rate\n"
         "and its moving average, temperature, power and when it was last seen;\n"
         "incidents list shows the newest first. devices list shows each device's\n"
         "status (online, stale, offline, revoked) and when its newest sample counts,\n"
         "from the fleet data (\"-\": none).\n"
         "With -incident-webhook, each incident opened or resolved is POSTed there as\n"
         "JSON, signed with HMAC-SHA256 under the secret in -incident-webhook-secret-file\n"
         "(X-Quorix-Signature over X-Quorix-Timestamp, \".\" and the body), and retried\n"
         "until answered 2xx; notifications wait in the database meanwhile.\n"
         "-key-file holds one key per line: one, or two while hubs move to a new key;\n"
         "serve accepts both.\n"
         "With -metrics-listen, serve also answers GET /livez and GET /readyz there\n"
         "(503 while the database does not answer within 1 s); with -fleet, the fleet's\n"
         "gauges there are read from the database every -fleet-metrics-every.\n"
         "With -admin-listen, serve also answers the administration API (/api/v1) there,\n"
         "for operators who log in or send an API token: plain http on a loopback address\n"
         "only; with -tls-cert and -tls-key it is https, and then any address will do.\n"
         "Every other path there is the fleet console, a web page on that API; -hub-url\n"
         "gives the URL devices reach a hub at, which it shows with each new code.\n"
         "\n"
         "Logs: one line per event on standard error, with time (RFC 3339, UTC), level\n"
         "and event: logfmt key=value pairs (-log-format text, the default) or one JSON\n"
         "object per line (json); -log-level info by default. No line holds a key, a\n"
         "code or a database password.\n"
         "code create and device revoke write an \"audit\" line naming the OS user who\n"
         "ran them (and SUDO_USER), and a row of the append-only audit trail, which\n"
         "audit list shows oldest first (-since: only events from then on).\n"
         "status prints the schema version, the counts of devices, revoked devices,\n"
         "unused codes and samples, and when the last sample came.\n"
         "backup copies a live SQLite database (while serve runs) into FILE, a new file\n"
         "of mode 0600; it never overwrites one. To restore, start serve on the copy.\n"
         "For PostgreSQL use pg_dump or pg_basebackup instead.\n"
         "operator manages the people who administer the fleet over the admin API: an\n"
         "admin or a viewer, seeing every device or only those at -sites or of\n"
         "-enterprise. The password is read from the terminal (twice, not shown) or as\n"
         "one line of standard input, never from an option; -generate-password makes\n"
         "one and prints it once. Only its Argon2id hash is stored. token create prints\n"
         "an API token once; only its digest is stored.\n";
}

// args starts with the command words, without the program name. Results are appended to out,
// messages and log lines to err. Returns 0 on success, 1 when the database is missing or cannot be
// opened or the command fails, and 2 when the command line is wrong.
int runAdmin(const std::vector<std::string>& args, std::string& out, std::string& err) {
  const Command* cmd = nullptr;
  size_t words = 0;
  for (const Command& c : commands()) {
    // The command's words: its noun, then those of its verb ("token create").
    std::vector<std::string_view> named{c.noun};
    // Splits the verb at its spaces. "token create" yields "token", leaves "create", then yields
    // that and ends; an empty verb adds nothing, so status is matched by its noun alone.
    for (std::string_view v = c.verb; !v.empty();) {
      const size_t space = v.find(' ');
      named.push_back(v.substr(0, space));
      v = space == std::string_view::npos ? std::string_view() : v.substr(space + 1);
    }
    // The size test comes first because std::equal reads as many elements of args as named has.
    // The words must lead the line, so options go after them. The search runs on after a match,
    // and the last one would win; no row's words begin another's, so keep it that way when adding
    // a command.
    if (args.size() >= named.size() && std::equal(named.begin(), named.end(), args.begin())) {
      cmd = &c;
      words = named.size();
    }
  }
  if (cmd == nullptr) {
    err += usage();
    return 2;
  }
  const std::string name =
      std::string(cmd->noun) + (cmd->verb.empty() ? "" : " " + std::string(cmd->verb));
  Args a;
  // Parses only what follows the command words: for "operator token create -db DB NAME" words is
  // 3, so parsing starts at -db and NAME is left as the positional argument.
  if (Error e = parseArgs({args.begin() + static_cast<std::ptrdiff_t>(words), args.end()},
                          cmd->options, a)) {
    err += "quorix-registry: " + e.text() + "\n" + usage();
    return 2;
  }
  // Comes before the checks on arguments and -db, so that help can be asked for without giving
  // either.
  if (a.help) {
    out += usage();
    return 0;
  }
  // A row asks for either nothing or exactly one argument. This check is what lets the command
  // functions use positional[0] without looking at the size.
  if (a.positional.size() != (cmd->positional.empty() ? 0u : 1u)) {
    err += "quorix-registry: " + name + " takes " +
           (cmd->positional.empty() ? "no arguments" : std::string(cmd->positional)) + "\n" +
           usage();
    return 2;
  }
  // An empty value counts as missing, so an empty path never reaches the store.
  if (a.get("db").empty()) {
    err += "quorix-registry: -db is required\n";
    return 2;
  }
  std::unique_ptr<logline::Logger> log;
  // Log lines are collected in err together with the messages, in the order they happen.
  if (Error e = newLogger(
          a, [&err](std::string_view line) { err += line; }, log)) {
    err += "quorix-registry: " + e.text() + "\n";
    return 2;
  }
  StoreOptions o;
  o.path = a.get("db");
  std::error_code ec;
  // Stops a mistyped path from quietly becoming a new, empty database. This overload of exists
  // does not throw: if the path cannot be examined it returns false, and that too is reported as
  // no database. PostgreSQL names are not paths, so they are left for the connection to judge.
  if (cmd->needs != Needs::NewOrOld && !isPostgres(o.path) &&
      !std::filesystem::exists(o.path, ec)) {
    err += "quorix-registry: no database at " + o.path + "\n";
    return 1;
  }
  // Logs databaseName's form of the -db value rather than the value itself, since a PostgreSQL URL
  // can hold a password.
  log->debug("command", {{"command", name},
                         {"db", databaseName(o.path)},
                         {"engine", isPostgres(o.path) ? "postgresql" : "sqlite"}});
  // The callback refers to the local log. log is declared before store and so destroyed after it,
  // which keeps the logger alive for anything the store reports while closing; keep the two in
  // this order.
  o.log = [&log](std::string_view m) { log->error("storage", {{"message", m}}); };
  std::unique_ptr<Store> store;
  // For NoStore the pointer stays null and is passed on that way.
  if (cmd->needs != Needs::NoStore) {
    if (Error e = Store::open(std::move(o), store)) {
      err += "quorix-registry: " + e.text() + "\n";
      return 1;
    }
  }
  // The Run only borrows the store, arguments, output and log, all of which outlive the call.
  // Whatever the command appended to out before failing stays there.
  if (Error e = cmd->run(Run{store.get(), a, out, *log})) {
    err += "quorix-registry: " + e.text() + "\n";
    return 1;
  }
  return 0;
}

}  // namespace qx::registry
