// The JSON answers of the administration API, one record per shape, each
// with its field table; openapi.json describes the same shapes (its
// component schemas carry these records' names).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/time.h"
#include "internal/platform/json/json.h"
#include "internal/registry/store.h"

namespace qx::registry::admin {

// FleetTotals: counts by status and kind (every one present) and totals.
struct TotalsView {
  std::string siteID, siteName;  // left out for the whole fleet
  // Keyed by status or kind name. A std::map iterates in key order, so the order of the store's
  // arrays is not kept.
  std::map<std::string, int64_t> devices, miners, openIncidents;
  int64_t installedMiners = 0;
  // Plain numbers that start at 0, whereas the efficiency below is optional and can say that there
  // is no figure.
  double hashrateTH = 0, powerW = 0;
  std::optional<double> efficiencyJTH;
};
// The fleet totals are copied from the summary's own fleet entry, not added up from sites, and
// sites keeps the summary's order. Both use the same record; only the site's name and id set them
// apart.
struct FleetView {
  Time at;
  TotalsView fleet;
  std::vector<TotalsView> sites;
};

// deviceView fills this record by position, so the order of members is part of its contract.
// Swapping name and siteID, both strings, would still compile and send each value under the
// other's JSON name. Change the order here and in deviceView together.
struct DeviceView {
  std::string id, name, siteID, siteName, address, status;
  std::optional<Time> lastSeen;
  // Optional, so a missing reading stays distinct from a measured 0.
  std::optional<double> hashrateTH, powerW, temperature;
  int64_t miners = 0, minersDown = 0;
};
struct DevicePageView {
  std::vector<DeviceView> devices;
  // Its field entry has no Omit flag, unlike generated_password, so it is not marked to be left
  // out when unset.
  std::optional<std::string> nextCursor;
};
// Also filled by position, in deviceDetailView. Nine strings stand in a row, with status between
// mac and error, so a new string must go into the same place in both lists or the later ones shift
// without a type error.
struct MinerView {
  std::string key, id, address, model, firmware, serial, mac, status, error;
  std::optional<double> hashrateTH, hashrateAverageTH, temperature, powerW;
  std::optional<int64_t> uptimeSeconds;
  // Both times are required here, while a device's lastSeen may be unset.
  Time firstSeen, lastSeen;
};
struct DeviceDetailView {
  Time at;
  DeviceView device;
  std::vector<MinerView> miners;
};

// A flat form of the store's point: min, mean and max sit in a nested value there and beside the
// time here.
struct PointView {
  Time at;
  double min = 0, mean = 0, max = 0;
  int64_t samples = 0;
};
struct SeriesView {
  // Two separate widths, both in seconds, copied as the store gives them; neither is worked out
  // from the points.
  int64_t rollupSeconds = 0, bucketSeconds = 0;
  std::vector<PointView> points;
};

// Filled by position in incidentView. The member miner receives the incident's minerKey, so it
// matches a miner's key and not its id.
struct IncidentView {
  int64_t id = 0;
  std::string kind, deviceID, deviceName, miner, siteID;
  Time opened;
  // Unset stays distinct from any real time, so a reader need not test for a zero date.
  std::optional<Time> resolved;
};
// The list sits inside an object, so the answer can gain further members beside it without
// changing the type of its top level.
struct IncidentsView {
  std::vector<IncidentView> incidents;
};

// Has no member for the code itself, so a listing built from it cannot show one.
struct CodeView {
  std::string name, siteID, siteName, enterpriseID, enterpriseName;
  Time created, expires;
};
struct CodesView {
  std::vector<CodeView> codes;
};
// The one answer that holds a code.
struct CreatedCodeView {
  std::string code, name;
  Time expires;
  std::string siteID, siteName, enterpriseID, enterpriseName;
  std::optional<std::string> hubURL;  // null when the registry was not told
};
// POST /codes' body.
struct CodeRequest {
  // Plain strings cannot tell a member that was left out from one sent empty; both read as empty.
  std::string siteID, siteName, enterpriseID, enterpriseName;
  // The record can hold ttl and expires together, or neither, so the code that reads the request
  // has to settle which one counts.
  std::optional<std::string> ttl;
  std::optional<Time> expires;
};

struct AuditView {
  int64_t id = 0;
  // Goes out as "time", while the other records here send their at member as "at".
  Time at;
  std::string actor, source, action, target;
  // Held as json::Raw and not as a string, unlike the text members above; auditView wraps the
  // stored detail in it.
  json::Raw detail;
};
struct AuditListView {
  std::vector<AuditView> events;
};

struct OperatorView {
  std::string name, role;
  std::vector<std::string> sites;
  std::optional<std::string> enterprise;
  // passwordSet is a time, not a flag, and tokens below is a number, so neither a password nor a
  // token is part of this record.
  Time created, passwordSet;
  int64_t tokens = 0;
};
struct OperatorsView {
  std::vector<OperatorView> operators;
};
// POST /operators' answer: a generated password is shown here alone.
struct AddedOperatorView {
  // Named op because operator is a C++ keyword; the field table still sends it as "operator".
  OperatorView op;
  // Marked Omit::Absent, so the member is missing from the answer, not null, when no password was
  // generated.
  std::optional<std::string> generatedPassword;
};
// POST /operators' body; PATCH takes the same members but the name, each
// optional.
struct OperatorRequest {
  std::string name;
  std::optional<std::string> role, password, enterprise;
  // The optional around the vector keeps two cases apart: unset means the list was not given,
  // while a set but empty vector means an empty list was. The field table limits it to 1000
  // entries.
  std::optional<std::vector<std::string>> sites;
};

FleetView fleetView(const FleetSummary& s, const Time& at);
DeviceView deviceView(const DeviceRow& r);
DeviceDetailView deviceDetailView(const DeviceDetail& d, const Time& at);
SeriesView seriesView(const Series& s);
IncidentView incidentView(const Incident& i);
CodeView codeView(const CodeInfo& c);
AuditView auditView(const AuditEvent& e);
OperatorView operatorView(const Operator& o);

}  // namespace qx::registry::admin

// Specializes json::Fields for one record, and has to be used outside the admin namespace, at
// global scope, because the specialization belongs to qx::json. That also lets the entries write
// field and Omit without a prefix, since names inside the struct are looked up in qx::json. The
// macro is variadic because the entries contain commas, and each use needs no semicolon of its
// own.
#define QX_ADMIN_FIELDS(T, ...)                           \
  template <>                                             \
  struct qx::json::Fields<qx::registry::admin::T> {       \
    using R = qx::registry::admin::T;                     \
    static constexpr auto list = std::tuple{__VA_ARGS__}; \
  };

// Each entry ties a JSON name to a member through R, the alias the macro defines. The JSON name is
// independent of the member's, so renaming a member leaves the answer unchanged, while a new
// member needs its own entry to be in the list.
QX_ADMIN_FIELDS(TotalsView, field("site_id", &R::siteID, Omit::Empty),
                field("site_name", &R::siteName, Omit::Empty), field("devices", &R::devices),
                field("miners", &R::miners), field("open_incidents", &R::openIncidents),
                field("installed_miners", &R::installedMiners),
                field("hashrate_th", &R::hashrateTH), field("power_w", &R::powerW),
                field("efficiency_j_th", &R::efficiencyJTH))
QX_ADMIN_FIELDS(FleetView, field("at", &R::at), field("fleet", &R::fleet),
                field("sites", &R::sites))
QX_ADMIN_FIELDS(DeviceView, field("id", &R::id), field("name", &R::name),
                field("site_id", &R::siteID), field("site_name", &R::siteName),
                field("address", &R::address), field("status", &R::status),
                field("last_seen", &R::lastSeen), field("hashrate_th", &R::hashrateTH),
                field("power_w", &R::powerW), field("temperature", &R::temperature),
                field("miners", &R::miners), field("miners_down", &R::minersDown))
QX_ADMIN_FIELDS(DevicePageView, field("devices", &R::devices), field("next_cursor", &R::nextCursor))
QX_ADMIN_FIELDS(MinerView, field("key", &R::key), field("id", &R::id),
                field("address", &R::address), field("model", &R::model),
                field("firmware", &R::firmware), field("serial", &R::serial), field("mac", &R::mac),
                field("status", &R::status), field("error", &R::error),
                field("hashrate_th", &R::hashrateTH),
                field("hashrate_avg_th", &R::hashrateAverageTH),
                field("temperature", &R::temperature), field("power_w", &R::powerW),
                field("uptime_s", &R::uptimeSeconds), field("first_seen", &R::firstSeen),
                field("last_seen", &R::lastSeen))
QX_ADMIN_FIELDS(DeviceDetailView, field("at", &R::at), field("device", &R::device),
                field("miners", &R::miners))
QX_ADMIN_FIELDS(PointView, field("at", &R::at), field("min", &R::min), field("mean", &R::mean),
                field("max", &R::max), field("samples", &R::samples))
QX_ADMIN_FIELDS(SeriesView, field("rollup_seconds", &R::rollupSeconds),
                field("bucket_seconds", &R::bucketSeconds), field("points", &R::points))
QX_ADMIN_FIELDS(IncidentView, field("id", &R::id), field("kind", &R::kind),
                field("device_id", &R::deviceID), field("device_name", &R::deviceName),
                field("miner", &R::miner), field("site_id", &R::siteID),
                field("opened", &R::opened), field("resolved", &R::resolved))
QX_ADMIN_FIELDS(IncidentsView, field("incidents", &R::incidents))
QX_ADMIN_FIELDS(CodeView, field("name", &R::name), field("site_id", &R::siteID),
                field("site_name", &R::siteName), field("enterprise_id", &R::enterpriseID),
                field("enterprise_name", &R::enterpriseName), field("created", &R::created),
                field("expires", &R::expires))
QX_ADMIN_FIELDS(CodesView, field("codes", &R::codes))
QX_ADMIN_FIELDS(CreatedCodeView, field("code", &R::code), field("name", &R::name),
                field("expires", &R::expires), field("site_id", &R::siteID),
                field("site_name", &R::siteName), field("enterprise_id", &R::enterpriseID),
                field("enterprise_name", &R::enterpriseName), field("hub_url", &R::hubURL))
QX_ADMIN_FIELDS(CodeRequest, field("site_id", &R::siteID), field("site_name", &R::siteName),
                field("enterprise_id", &R::enterpriseID),
                field("enterprise_name", &R::enterpriseName), field("ttl", &R::ttl),
                field("expires", &R::expires))
QX_ADMIN_FIELDS(AuditView, field("id", &R::id), field("time", &R::at), field("actor", &R::actor),
                field("source", &R::source), field("action", &R::action),
                field("target", &R::target), field("detail", &R::detail))
QX_ADMIN_FIELDS(AuditListView, field("events", &R::events))
QX_ADMIN_FIELDS(OperatorView, field("name", &R::name), field("role", &R::role),
                field("sites", &R::sites), field("enterprise", &R::enterprise),
                field("created", &R::created), field("password_set", &R::passwordSet),
                field("tokens", &R::tokens))
QX_ADMIN_FIELDS(OperatorsView, field("operators", &R::operators))
QX_ADMIN_FIELDS(AddedOperatorView, field("operator", &R::op),
                field("generated_password", &R::generatedPassword, Omit::Absent))
QX_ADMIN_FIELDS(OperatorRequest, field("name", &R::name), field("role", &R::role),
                field("password", &R::password), field("enterprise", &R::enterprise),
                field("sites", &R::sites).atMost(1000))

#undef QX_ADMIN_FIELDS
