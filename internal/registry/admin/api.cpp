/*
 * Answers the admin API's calls from a table that pairs each method and path pattern with who may
 * make the call and the function that handles it. Api::call finds the row, checks the caller, and
 * hands the handler a Ctx with the path's arguments and one reading of the clock. Handlers check
 * the query string first, and the body where the call makes a change, then ask the store and
 * encode a view as JSON. Helpers that return false leave a finished error answer in bad, which the
 * handler returns as it is. Store errors are sorted into statuses by their text.
 */
#include "internal/registry/admin/api.h"

#include <charconv>
#include <chrono>
#include <functional>

#include "internal/platform/flag/duration.h"
#include "internal/platform/json/json.h"
#include "internal/platform/password/password.h"
#include "internal/registry/admin/api_error.h"
#include "internal/registry/admin/api_query.h"
#include "internal/registry/admin/api_routes.h"
#include "internal/registry/admin/api_views.h"
#include "internal/registry/admin/openapi_json.h"
#include "internal/registry/codes.h"
#include "internal/registry/scope_sql.h"

namespace qx::registry::admin {
namespace {

using namespace std::chrono_literals;

// What a handler gets: the store, the caller, the request, and the path's
// "{...}" segments in order.
struct Ctx {
  // The references point at the Api's members and at the arguments of Api::call, so a Ctx is good
  // for that one call and must not be kept.
  Store& store;
  const ApiOptions& options;
  const Caller& who;
  const ApiRequest& req;
  // Filled by matches(). A handler may use as many entries as its pattern in kRoutes has braces:
  // args[0] exists for "/devices/{id}" but not for "/devices".
  std::vector<std::string> args;
  // Read once per call and in UTC, so the store's query, the time limits and the view all refer to
  // the same instant.
  Time now;
  // The caller's scope, or none for an unlimited operator.
  const Scope& scope() const { return who.op.scope; }
  // The name and address that go with a change to the store.
  Actor actor() const { return Actor{who.op.name, who.source}; }
};

using Handler = ApiAnswer (*)(Ctx&);

template <class T>
ApiAnswer answer(const T& v, int status = 200) {
  // The status is set before encoding, but a failed encoding replaces the whole answer, so a
  // half-written body is not sent.
  ApiAnswer a{status, {}};
  if (Error err = json::encode(v, a.body)) {
    return errorAnswer(ApiError::Unavailable, "the answer could not be written");
  }
  return a;
}

// Names the field twice: in front of the message for people and as a separate member for programs.
// invalid("order", "must be asc or desc") reads "order: must be asc or desc".
ApiAnswer invalid(std::string_view field, std::string_view what) {
  return errorAnswer(ApiError::InvalidRequest, std::string(field) + ": " + std::string(what),
                     field);
}

// A store failure as an answer: storage trouble is 503, the rest says why.
ApiAnswer storeFailure(const Error& err, std::string_view field = {}) {
  // Compared as a whole and first, so an outage is not reported as the caller's mistake. The
  // store's own text is not passed on in that case.
  if (err.text() == codes::kUnavailable) {
    return errorAnswer(ApiError::Unavailable, "the database did not answer");
  }
  if (isInvalidQuery(err)) {
    // Drops the code at the front and the two characters that separate it from the explanation.
    // This relies on isInvalidQuery accepting only texts of that form; a shorter one would make
    // substr throw.
    const std::string what = err.text().substr(codes::kBadRequest.size() + 2);
    return field.empty() ? errorAnswer(ApiError::InvalidRequest, what) : invalid(field, what);
  }
  return errorAnswer(ApiError::InvalidRequest, err.text(), field);
}

// Reads the query string, allowing only names; false with the answer set.
bool readQuery(const Ctx& c, const std::vector<std::string_view>& names, QueryParams& out,
               ApiAnswer& bad) {
  // A handler without parameters passes an empty list of names, so a misspelt or needless
  // parameter gets an error and is not silently ignored.
  std::string problem, field;
  if (out.parse(c.req.query, names, problem, field)) return true;
  bad = errorAnswer(ApiError::InvalidRequest, problem, field);
  return false;
}

// Decodes the body strictly: an unknown member is refused by name.
template <class T>
bool readBody(const Ctx& c, T& out, ApiAnswer& bad) {
  std::string_view body = c.req.body;
  // A change without parameters may be sent without a body. Members that a call requires are
  // therefore checked by its handler, not here.
  if (body.empty()) body = "{}";
  Error err = json::decode(body, out, json::Mode::Exact);
  if (!err) return true;
  const std::string_view text = err.text();
  constexpr std::string_view kUnknown = "json: unknown field ";
  std::string field;
  // Recovers the member's name from the decoder's message, so the answer can point at it: json:
  // unknown field "colour" gives colour. For other decoding errors the field stays empty.
  if (text.starts_with(kUnknown)) {
    field = std::string(text.substr(kUnknown.size()));
    // The size check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
      field = field.substr(1, field.size() - 2);
    }
  }
  bad = errorAnswer(ApiError::InvalidRequest, "the body is not the JSON expected: " + err.text(),
                    field);
  return false;
}

// A whole number in [lo, hi] from the query, or fallback when absent.
bool readLimit(const QueryParams& q, std::string_view name, int lo, int hi, int fallback, int& out,
               ApiAnswer& bad) {
  // A parameter that is present but empty is an error, not the fallback, because from_chars finds
  // no digits in it.
  const std::optional<std::string> text = q.get(name);
  if (!text) {
    out = fallback;
    return true;
  }
  // The end must be reached as well: "20x" parses as 20 but stops before the x and is refused.
  // Numbers too large for an int fail through ec. On failure out may hold a rejected value, so
  // callers return bad without using it.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  if (ec != std::errc() || end != text->data() + text->size() || out < lo || out > hi) {
    bad = invalid(
        name, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return false;
  }
  return true;
}

// An absent parameter is a success that leaves out empty; callers tell the two apart by looking at
// out.
bool readTime(const QueryParams& q, std::string_view name, std::optional<Time>& out,
              ApiAnswer& bad) {
  const std::optional<std::string> text = q.get(name);
  if (!text) return true;
  Time t;
  if (!parseRFC3339(*text, t)) {
    bad = invalid(name, "must be an RFC 3339 time such as 2026-01-02T15:04:05Z");
    return false;
  }
  out = t;
  return true;
}

// The device as the caller may see it; found is false outside its scope.
Error visibleDevice(Ctx& c, std::string_view id, DeviceDetail& out, bool& found) {
  // A device that does not exist and one outside the scope both give found = false without an
  // error. Callers answer both with the same 404, so the answer does not reveal that the device
  // exists.
  return c.store.deviceDetail(id, c.now, c.options.status, out, found, c.scope());
}

ApiAnswer noDevice(std::string_view id) {
  return errorAnswer(ApiError::NotFound, "no device " + std::string(id));
}

ApiAnswer getFleet(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {}, q, bad)) return bad;
  FleetSummary s;
  if (Error err = c.store.fleetSummary(c.now, c.options.status, s, c.scope())) {
    return storeFailure(err);
  }
  return answer(fleetView(s, c.now));
}

ApiAnswer getDevices(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {"search", "status", "site", "sort", "order", "cursor", "limit"}, q, bad)) {
    return bad;
  }
  DevicePageQuery p;
  p.now = c.now;
  p.status = c.options.status;
  p.search = q.text("search");
  p.siteID = q.text("site");
  p.scope = c.scope();
  p.cursor = q.text("cursor");
  // "status=" with nothing after it counts as no filter, which suits a form that sends its fields
  // blank. An empty sort or order gets no such treatment.
  if (const auto s = q.get("status"); s && !s->empty()) {
    DeviceStatus st;
    if (!parseDeviceStatus(*s, st))
      return invalid("status", "must be online, stale, offline or revoked");
    p.only = st;
  }
  // Without the parameter p.sort keeps the default of DevicePageQuery; the same goes for the
  // direction below.
  if (const auto s = q.get("sort"); s && !parseDeviceSort(*s, p.sort)) {
    return invalid("sort", "must be name, last_seen, hashrate, temperature or miners_down");
  }
  if (const auto s = q.get("order")) {
    if (*s != "asc" && *s != "desc") return invalid("order", "must be asc or desc");
    p.descending = *s == "desc";
  }
  // The range is checked here already, so the answer can state the bounds.
  if (!readLimit(q, "limit", 1, kMaxPageSize, kDefaultPageSize, p.limit, bad)) return bad;
  DevicePage page;
  if (Error err = c.store.devicePage(p, page)) {
    // The store's error does not say which parameter was at fault, so it is told from the message:
    // one about the page size belongs to limit, and what is left is put down to the cursor.
    return storeFailure(err,
                        err.text().find("page size") != std::string::npos ? "limit" : "cursor");
  }
  DevicePageView v;
  for (const DeviceRow& r : page.rows) v.devices.push_back(deviceView(r));
  // Set only when there is a further page, so clients can stop as soon as the cursor is missing.
  if (!page.nextCursor.empty()) v.nextCursor = page.nextCursor;
  return answer(v);
}

ApiAnswer getDevice(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {}, q, bad)) return bad;
  DeviceDetail d;
  bool found = false;
  if (Error err = visibleDevice(c, c.args[0], d, found)) return storeFailure(err);
  if (!found) return noDevice(c.args[0]);
  return answer(deviceDetailView(d, c.now));
}

// The body a change without parameters takes: nothing, or an empty object.
struct NoMembers {};

}  // namespace
}  // namespace qx::registry::admin

// A specialization has to stand in a namespace enclosing its template and come before the first
// use, which is readBody in revokeDevice. That is why the surrounding namespaces are closed and
// opened again here. With an empty list the strict decoding refuses any member at all.
template <>
struct qx::json::Fields<qx::registry::admin::NoMembers> {
  static constexpr auto list = std::tuple{};
};

namespace qx::registry::admin {
namespace {

// The store's revoke is not given the caller's scope, so the lookup before it is what keeps an
// admin limited to some sites from revoking a device elsewhere. It must stay in front.
ApiAnswer revokeDevice(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  NoMembers none;
  if (!readQuery(c, {}, q, bad) || !readBody(c, none, bad)) return bad;
  DeviceDetail d;
  bool found = false;
  // Outside the scope the device does not exist for the caller.
  if (Error err = visibleDevice(c, c.args[0], d, found)) return storeFailure(err);
  if (!found) return noDevice(c.args[0]);
  if (Error err = c.store.revoke(c.args[0], c.actor())) {
    // The device can disappear between the lookup and this call, and then gets the same 404.
    if (err.text() == codes::kDeviceNotFound) return noDevice(c.args[0]);
    return storeFailure(err);
  }
  // Read again, because d still describes the device as it was before the change.
  if (Error err = visibleDevice(c, c.args[0], d, found)) return storeFailure(err);
  if (!found) return noDevice(c.args[0]);
  return answer(deviceDetailView(d, c.now));
}

// The accepted values of range. The error text in getSeries lists the same names by hand and has
// to change along with this table.
constexpr struct {
  std::string_view name;
  std::chrono::nanoseconds span;
} kRanges[] = {{"1h", 1h}, {"24h", 24h}, {"7d", 24h * 7}, {"30d", 24h * 30}};

ApiAnswer getSeries(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {"subject", "id", "metric", "from", "to", "range"}, q, bad)) return bad;
  SeriesQuery s;
  s.now = c.now;
  s.scope = c.scope();
  // Without a subject the series is the fleet's.
  const std::string subject = q.get("subject").value_or("fleet");
  if (subject == "fleet") {
    s.subject = SeriesSubject::Fleet;
    // Tests for presence, so even an empty id is refused: a caller who sends one probably meant a
    // site or device and would misread the fleet's numbers.
    if (q.get("id")) return invalid("id", "the fleet's series takes no id");
  } else if (subject == "site" || subject == "device") {
    s.subject = subject == "site" ? SeriesSubject::Site : SeriesSubject::Device;
    s.id = q.text("id");
    if (s.id.empty()) return invalid("id", "a " + subject + "'s series needs its id");
  } else {
    return invalid("subject", "must be fleet, site or device");
  }
  if (const auto m = q.get("metric"); m && !parseSeriesMetric(*m, s.metric)) {
    return invalid("metric", "must be hashrate, power, temperature or available");
  }
  std::optional<Time> from, to;
  if (!readTime(q, "from", from, bad) || !readTime(q, "to", to, bad)) return bad;
  const std::optional<std::string> range = q.get("range");
  // The period comes in three ways: range alone, from and to together, or nothing, which means the
  // last 24 hours. Mixing them is refused so that none is quietly dropped. With range=7d the
  // series runs from now minus 168 hours to now.
  if (range) {
    if (from || to) return invalid("range", "give either range or from and to");
    const auto* r = std::find_if(std::begin(kRanges), std::end(kRanges),
                                 [&](const auto& e) { return e.name == *range; });
    if (r == std::end(kRanges)) return invalid("range", "must be 1h, 24h, 7d or 30d");
    s.to = c.now;
    s.from = c.now.add(-r->span);
  } else if (from || to) {
    if (!from) return invalid("from", "needed with to");
    if (!to) return invalid("to", "needed with from");
    s.from = *from;
    s.to = *to;
  } else {
    s.to = c.now;
    s.from = c.now.add(-24h);
  }
  // Looked up first so that a device outside the scope gives a 404, where the series alone might
  // just look empty.
  if (s.subject == SeriesSubject::Device) {
    DeviceDetail d;
    bool found = false;
    if (Error err = visibleDevice(c, s.id, d, found)) return storeFailure(err);
    if (!found) return noDevice(s.id);
  }
  // Applies to operators limited to sites, for whom the site's id is enough to decide. The
  // enterprise of a site is not known here, so for an operator limited to an enterprise it is left
  // to the scope passed along in the query.
  if (s.subject == SeriesSubject::Site && !c.scope().sites.empty() &&
      !inScope(c.scope(), s.id, {})) {
    return errorAnswer(ApiError::NotFound, "no site " + s.id);
  }
  Series out;
  // Blames the parameter the caller really sent, since with range there was no from to correct.
  if (Error err = c.store.series(s, out)) return storeFailure(err, range ? "range" : "from");
  return answer(seriesView(out));
}

ApiAnswer getIncidents(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {"open", "site", "kind", "device", "limit"}, q, bad)) return bad;
  IncidentQuery i;
  i.siteID = q.text("site");
  i.deviceID = q.text("device");
  i.kind = q.text("kind");
  i.scope = c.scope();
  if (const auto open = q.get("open")) {
    if (*open != "true" && *open != "false") return invalid("open", "must be true or false");
    // open=false does not ask for the closed ones alone; it just leaves the filter off.
    i.openOnly = *open == "true";
  }
  // Checked against the known kinds, so a misspelt one is an error and not an empty list that
  // looks like good news. The text below repeats the kinds and must follow the list.
  if (!i.kind.empty() && std::find(std::begin(kIncidentKinds), std::end(kIncidentKinds), i.kind) ==
                             std::end(kIncidentKinds)) {
    return invalid("kind", "must be offline, down, hot, degraded or serial_conflict");
  }
  if (!readLimit(q, "limit", 1, 1000, 100, i.limit, bad)) return bad;
  std::vector<Incident> found;
  if (Error err = c.store.incidents(i, found)) return storeFailure(err);
  IncidentsView v;
  for (const Incident& e : found) v.incidents.push_back(incidentView(e));
  return answer(v);
}

ApiAnswer getAudit(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {"since", "actor", "action", "limit"}, q, bad)) return bad;
  AuditQuery a;
  if (const auto since = q.get("since")) {
    // A time, or how long ago ("720h").
    std::chrono::nanoseconds ago{};
    // A duration is tried first: since=720h means from 30 days before now. A negative one fails
    // this test, then fails to parse as a time, and so is refused.
    if (flag::parseDuration(*since, ago) && ago.count() >= 0) {
      a.since = c.now.add(-ago);
    } else if (!parseRFC3339(*since, a.since)) {
      return invalid("since", "must be an RFC 3339 time or a duration such as 720h");
    }
  }
  a.actor = q.text("actor");
  a.action = q.text("action");
  a.scope = c.scope();
  a.self = c.who.op.name;
  if (!readLimit(q, "limit", 1, 1000, 100, a.limit, bad)) return bad;
  std::vector<AuditEvent> events;
  if (Error err = c.store.auditEvents(a, events)) return storeFailure(err);
  AuditListView v;
  for (const AuditEvent& e : events) v.events.push_back(auditView(e));
  return answer(v);
}

ApiAnswer getCodes(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {}, q, bad)) return bad;
  std::vector<CodeInfo> found;
  if (Error err = c.store.unusedCodes(c.scope(), found)) return storeFailure(err);
  CodesView v;
  for (const CodeInfo& i : found) v.codes.push_back(codeView(i));
  return answer(v);
}

// The scope is checked against what the caller asks for, before anything is written. Here it is a
// 403 and not a 404, as the caller named the site or enterprise itself.
ApiAnswer createCode(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  CodeRequest r;
  if (!readQuery(c, {}, q, bad) || !readBody(c, r, bad)) return bad;
  if (r.siteID.empty()) return invalid("site_id", "must be given");
  const Scope& scope = c.scope();
  // An enterprise's operator makes codes for its enterprise without naming it.
  if (r.enterpriseID.empty()) r.enterpriseID = scope.enterprise;
  if (!scope.sites.empty() && !inScope(scope, r.siteID, {})) {
    return errorAnswer(ApiError::Forbidden, "site_id: not one of your sites", "site_id");
  }
  // An omitted enterprise was filled in above, so this catches only a caller that names a
  // different one.
  if (!scope.enterprise.empty() && r.enterpriseID != scope.enterprise) {
    return errorAnswer(ApiError::Forbidden, "enterprise_id: not your enterprise", "enterprise_id");
  }
  CodeOptions o;
  o.siteID = r.siteID;
  o.siteName = r.siteName;
  o.enterpriseID = r.enterpriseID;
  o.enterpriseName = r.enterpriseName;
  o.by = c.actor();
  if (r.ttl && r.expires) return invalid("ttl", "give either ttl or expires");
  // When neither ttl nor expires is given, o.ttl keeps the default of CodeOptions.
  if (r.ttl && (!flag::parseDuration(*r.ttl, o.ttl) || o.ttl.count() <= 0)) {
    return invalid("ttl", "must be a positive duration such as 24h or 90m");
  }
  if (r.expires) {
    // The store takes a lifetime, not an end, so the time is turned into its distance from now:
    // one 90 minutes ahead becomes 90m. Zero or less would be a code expired at birth.
    o.ttl = r.expires->sub(c.now);
    if (o.ttl.count() <= 0) return invalid("expires", "must lie in the future");
  }
  CreatedCodeView v;
  AuditEvent recorded;
  if (Error err = c.store.createCode(o, v.code, v.expires, &recorded)) {
    return storeFailure(err, r.expires ? "expires" : "ttl");
  }
  // The name comes from the audit event that the store filled in, so the answer and the audit
  // trail call the code by the same name.
  v.name = recorded.target;
  v.siteID = o.siteID;
  v.siteName = o.siteName;
  v.enterpriseID = o.enterpriseID;
  v.enterpriseName = o.enterpriseName;
  if (!c.options.hubURL.empty()) v.hubURL = c.options.hubURL;
  return answer(v, 201);
}

// An operator store failure: unknown is 404, taken 409, bad input 400.
ApiAnswer operatorFailure(const Error& err, std::string_view field) {
  // Recognizes the store's errors by their wording. If that wording changes, a missing or
  // duplicate operator falls through to storeFailure and is answered with 400.
  const std::string& text = err.text();
  if (text.starts_with("no operator ")) return errorAnswer(ApiError::NotFound, text);
  if (text.starts_with("operator ") && text.ends_with(" exists")) {
    return errorAnswer(ApiError::Conflict, text, "name");
  }
  return storeFailure(err, field);
}

// Reads the full list and searches it. On false, bad is either the store's failure or a 404, and
// out is untouched.
bool findOperator(Ctx& c, std::string_view name, Operator& out, ApiAnswer& bad) {
  std::vector<Operator> all;
  if (Error err = c.store.operators(all)) {
    bad = storeFailure(err);
    return false;
  }
  for (Operator& o : all) {
    if (o.name == name) {
      out = std::move(o);
      return true;
    }
  }
  bad = errorAnswer(ApiError::NotFound, "no operator " + std::string(name));
  return false;
}

// Hashes a new password, through the shared gate when there is one.
Error hashPassword(Ctx& c, std::string_view clear, std::string& hash) {
  // The gate limits how many hashes run at once and may refuse with kBusy. Without one the hash
  // runs right here and cannot be refused that way.
  return c.options.passwords != nullptr ? c.options.passwords->hash(clear, hash)
                                        : password::hash(clear, hash);
}

// Applies to passwords chosen by the caller; a generated one does not pass through here. Both
// limits are in bytes, and the upper one is the limit of the password library itself.
bool checkPassword(std::string_view clear, ApiAnswer& bad) {
  constexpr size_t kMinBytes = 12;
  if (clear.size() < kMinBytes) {
    bad = invalid("password", "must have at least 12 characters");
    return false;
  }
  if (clear.size() > password::kMaxBytes) {
    bad = invalid("password", "must have at most 1024 bytes");
    return false;
  }
  return true;
}

ApiAnswer hashFailure(const Error& err) {
  // Being busy passes, so the caller is told to try again. Other failures are reported without
  // their cause.
  if (err.text() == password::Gate::kBusy) {
    return errorAnswer(ApiError::Busy, "password checks are all taken; try again");
  }
  return errorAnswer(ApiError::Unavailable, "the password could not be hashed");
}

// Builds the scope from nothing, not from the present one. A change that names just one of the two
// members thus clears the other: {"enterprise":"e-1"} sent for an operator limited to sites leaves
// it with the enterprise and no sites.
bool readScope(const OperatorRequest& r, Scope& out, ApiAnswer& bad) {
  out = Scope();
  if (r.sites) out.sites = *r.sites;
  if (r.enterprise) out.enterprise = *r.enterprise;
  // unique removes only neighbouring duplicates, so the sort must come first: s-2, s-1, s-2
  // becomes s-1, s-2.
  std::sort(out.sites.begin(), out.sites.end());
  out.sites.erase(std::unique(out.sites.begin(), out.sites.end()), out.sites.end());
  if (Error err = checkScope(out)) {
    // Picks the member to blame: the sites when they alone were given, otherwise the enterprise,
    // which includes the case of both.
    bad = invalid(!out.sites.empty() && !out.enterprise.empty() ? "enterprise"
                  : out.sites.empty()                           ? "enterprise"
                                                                : "sites",
                  err.text());
    return false;
  }
  return true;
}

ApiAnswer listOperators(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {}, q, bad)) return bad;
  std::vector<Operator> all;
  if (Error err = c.store.operators(all)) return storeFailure(err);
  OperatorsView v;
  for (const Operator& o : all) v.operators.push_back(operatorView(o));
  return answer(v);
}

ApiAnswer getOperator(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  Operator o;
  if (!readQuery(c, {}, q, bad) || !findOperator(c, c.args[0], o, bad)) return bad;
  return answer(operatorView(o));
}

ApiAnswer addOperator(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  OperatorRequest r;
  if (!readQuery(c, {}, q, bad) || !readBody(c, r, bad)) return bad;
  Operator o;
  o.name = r.name;
  if (Error err = checkOperatorName(o.name)) return invalid("name", err.text());
  // Required here, while a change may leave it out and keep the present role.
  if (!r.role) return invalid("role", "must be given: admin or viewer");
  if (!parseRole(*r.role, o.role)) return invalid("role", "must be admin or viewer");
  if (!readScope(r, o.scope, bad)) return bad;
  AddedOperatorView v;
  std::string clear;
  if (r.password) {
    if (!checkPassword(*r.password, bad)) return bad;
    clear = *r.password;
  } else {
    if (Error err = password::generate(clear)) return hashFailure(err);
    // This answer is the one place where the generated password appears in clear; the store
    // receives its hash. With a password from the caller the member stays unset, so it is not sent
    // back.
    v.generatedPassword = clear;
  }
  std::string hash;
  if (Error err = hashPassword(c, clear, hash)) return hashFailure(err);
  // There is no check beforehand whether the name is taken. The store refuses a duplicate, which
  // becomes a 409 and leaves no gap between check and insert.
  if (Error err = c.store.addOperator(o, hash, c.actor())) return operatorFailure(err, "name");
  // Reads the operator back so that the view shows what the store holds, not just what was sent.
  if (!findOperator(c, o.name, o, bad)) return bad;
  v.op = operatorView(o);
  return answer(v, 201);
}

// Validates everything and hashes the password before the first write, so a bad password or a busy
// gate leaves the role and scope as they were. Keep new checks above the store calls.
ApiAnswer changeOperator(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  OperatorRequest r;
  Operator o;
  if (!readQuery(c, {}, q, bad) || !readBody(c, r, bad)) return bad;
  // A client may send back the object it got, name included, as long as the name is the one in the
  // path.
  if (!r.name.empty() && r.name != c.args[0]) return invalid("name", "cannot be changed");
  if (!findOperator(c, c.args[0], o, bad)) return bad;
  // Starts from the present role and scope, because changeOperator takes both even when the
  // request names only one of them.
  Role role = o.role;
  if (r.role && !parseRole(*r.role, role)) return invalid("role", "must be admin or viewer");
  Scope scope = o.scope;
  if ((r.sites || r.enterprise) && !readScope(r, scope, bad)) return bad;
  std::string hash;
  // The password is stored by a separate call further down; here it is only checked and hashed.
  if (r.password) {
    if (!checkPassword(*r.password, bad)) return bad;
    if (Error err = hashPassword(c, *r.password, hash)) return hashFailure(err);
  }
  if (r.role || r.sites || r.enterprise) {
    if (Error err = c.store.changeOperator(o.name, role, scope, c.actor())) {
      return operatorFailure(err, "sites");
    }
  }
  if (r.password) {
    if (Error err = c.store.setOperatorPassword(o.name, hash, c.actor())) {
      return operatorFailure(err, "password");
    }
  }
  if (!findOperator(c, o.name, o, bad)) return bad;
  return answer(operatorView(o));
}

ApiAnswer removeOperator(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  NoMembers none;
  if (!readQuery(c, {}, q, bad) || !readBody(c, none, bad)) return bad;
  // The last unlimited admin removing itself would leave nobody to add one
  // but the command line; removing oneself is refused altogether.
  if (c.args[0] == c.who.op.name) {
    return errorAnswer(ApiError::Conflict, "operators cannot remove themselves");
  }
  if (Error err = c.store.removeOperator(c.args[0], c.actor())) {
    return operatorFailure(err, "name");
  }
  // 204 means success without content, so the body stays empty.
  return ApiAnswer{204, {}};
}

ApiAnswer getOpenApi(Ctx& c) {
  QueryParams q;
  ApiAnswer bad;
  if (!readQuery(c, {}, q, bad)) return bad;
  // The description is already JSON text and is sent as it is, not through answer().
  return ApiAnswer{200, std::string(kOpenApiJSON)};
}

// The same path may stand in several rows with different methods, and call() depends on seeing
// them all.
struct Route {
  std::string_view method;
  std::string_view pattern;
  Allowed who;
  Handler handle;
};

// The API: one row per method and path.
constexpr Route kRoutes[] = {
    {"GET", "/fleet", Allowed::Anyone, getFleet},
    {"GET", "/devices", Allowed::Anyone, getDevices},
    {"GET", "/devices/{id}", Allowed::Anyone, getDevice},
    {"POST", "/devices/{id}/revoke", Allowed::Admins, revokeDevice},
    {"GET", "/series", Allowed::Anyone, getSeries},
    {"GET", "/incidents", Allowed::Anyone, getIncidents},
    {"GET", "/codes", Allowed::Anyone, getCodes},
    {"POST", "/codes", Allowed::Admins, createCode},
    {"GET", "/audit", Allowed::Anyone, getAudit},
    {"GET", "/operators", Allowed::FullAdmins, listOperators},
    {"POST", "/operators", Allowed::FullAdmins, addOperator},
    {"GET", "/operators/{name}", Allowed::FullAdmins, getOperator},
    {"PATCH", "/operators/{name}", Allowed::FullAdmins, changeOperator},
    {"DELETE", "/operators/{name}", Allowed::FullAdmins, removeOperator},
    {"GET", "/openapi.json", Allowed::Anyone, getOpenApi},
};

// Whether path matches pattern; args receives the "{...}" segments. A
// segment is never empty.
bool matches(std::string_view pattern, std::string_view path, std::vector<std::string>* args) {
  // The arguments are collected along the way, so after a false result the list may hold some of
  // them and must be ignored.
  if (args != nullptr) args->clear();
  // Takes one segment off both sides in each round. "/devices/{id}/revoke" against
  // "/devices/dev-1/revoke" matches devices, stores dev-1, and matches revoke. If one side runs
  // out first, the next test refuses, so the number of segments must be equal.
  while (!pattern.empty() || !path.empty()) {
    if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const std::string_view want = pattern.substr(0, pattern.find('/'));
    const std::string_view got = path.substr(0, path.find('/'));
    // Refuses a trailing slash and a double one: "/devices/" does not match "/devices/{id}" with
    // an empty id.
    if (got.empty()) return false;
    if (want.starts_with('{')) {
      if (args != nullptr) args->emplace_back(got);
    } else if (want != got) {
      return false;
    }
    pattern.remove_prefix(want.size());
    path.remove_prefix(got.size());
  }
  return true;
}

bool allowed(Allowed who, const Operator& op) {
  switch (who) {
    case Allowed::Anyone:
      return true;
    case Allowed::Admins:
      return op.role == Role::Admin;
    case Allowed::FullAdmins:
      // An admin limited to a site may revoke its devices but not manage operators, or it could
      // give itself or others a wider scope.
      return op.role == Role::Admin && op.scope.everything();
  }
  // Reached only by a value outside the enumeration, which is then refused.
  return false;
}

}  // namespace

std::string_view openApiDocument() { return kOpenApiJSON; }

// The table without its handlers, so that paths and permissions can be compared with other
// descriptions of the API.
std::vector<RouteSpec> routeSpecs() {
  std::vector<RouteSpec> out;
  for (const Route& r : kRoutes) out.push_back(RouteSpec{r.method, r.pattern, r.who});
  return out;
}

Api::Api(Store& store, ApiOptions options) : store_(store), options_(std::move(options)) {}

// Looks at the path alone. A known path with a wrong method is still true here, and call() then
// answers 405.
bool Api::knows(std::string_view path) const {
  return std::any_of(std::begin(kRoutes), std::end(kRoutes),
                     [&](const Route& r) { return matches(r.pattern, path, nullptr); });
}

ApiAnswer Api::call(const Caller& who, const ApiRequest& req) {
  bool pathKnown = false;
  for (const Route& r : kRoutes) {
    std::vector<std::string> args;
    if (!matches(r.pattern, req.path, &args)) continue;
    pathKnown = true;
    // Goes on looking, since a later row may have the same path with the wanted method: POST
    // /codes passes the GET row first.
    if (r.method != req.method) continue;
    // Checked before the handler runs, so a refused caller learns nothing about whether the device
    // or operator in the path exists.
    if (!allowed(r.who, who.op)) {
      return errorAnswer(ApiError::Forbidden,
                         r.who == Allowed::FullAdmins
                             ? "only an admin without a limit to sites or an enterprise may do this"
                             : "only an admin may do this");
    }
    // Uses the clock from the options when there is one, otherwise the system's.
    Ctx c{store_, options_, who, req, std::move(args), options_.now ? options_.now() : Time::now()};
    c.now = c.now.utc();
    return r.handle(c);
  }
  // The path matched at least one row but no method did, which is a 405; a path without a row is a
  // 404.
  if (pathKnown) {
    return errorAnswer(ApiError::MethodNotAllowed,
                       std::string(req.method) + " is not allowed on " + std::string(req.path));
  }
  return errorAnswer(ApiError::NotFound, "no such resource: " + std::string(req.path));
}

}  // namespace qx::registry::admin
