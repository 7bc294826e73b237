// The administration API's answers over a real store on each engine: what
// each kind of caller sees and may change, and how bad input is refused.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "internal/registry/admin/testing/api_fleet.h"

namespace qx::registry::admin {
namespace {

using V = std::vector<std::string>;

// A caller together with the key a test finds its expected result under.
struct NamedCaller {
  std::string name;
  Caller who;
};

// Four views of one fleet: two callers without a limit who differ in role, one held to a site, and
// one held to an enterprise whose devices lie in more than one site.
std::vector<NamedCaller> callers() {
  return {{"admin", ApiTest::admin()},
          {"viewer", ApiTest::viewer()},
          {"north", ApiTest::northAdmin()},
          {"ent-b", ApiTest::entB()}};
}

TEST_P(ApiTest, EachCallerSeesOnlyItsDevices) {
  const std::map<std::string, V> want = {{"admin", {"n1", "n2", "s1", "x1", "x2"}},
                                         {"viewer", {"n1", "n2", "s1", "x1", "x2"}},
                                         {"north", {"n1", "n2"}},
                                         {"ent-b", {"s1", "x2"}}};
  // The lookup by name throws for a missing key, so a caller added to callers() needs a row in
  // want as well.
  for (const NamedCaller& c : callers()) {
    V ids = deviceIDs(c.who);
    // Only the set of devices matters here, so the order the API lists them in is taken out before
    // comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want.at(c.name)) << c.name;
    // A filter never widens the scope.
    EXPECT_EQ(deviceIDs(c.who, "site=shared&sort=hashrate&order=desc").size(),
              c.name == "north" ? 0U : (c.name == "ent-b" ? 1U : 2U))
        << c.name;
  }
}

// The text reaches the search after form decoding: "ROUTER+n1" becomes "ROUTER n1", which finds
// "router n1" because the search ignores case.
TEST_P(ApiTest, DevicesQueryIsDecodedAsAForm) {
  EXPECT_EQ(deviceIDs(admin(), "search=ROUTER+n1"), V{"n1"});
  // "%20" is a space and "%31" the digit 1, so this looks for "router x1".
  EXPECT_EQ(deviceIDs(admin(), "search=router%20x%31"), V{"x1"});
  // "%2B" stays a real plus, and no device is called "router+n1". Were it turned into a space as
  // well, n1 would be found here.
  EXPECT_EQ(deviceIDs(admin(), "search=router%2Bn1"), V{});
  // A status given as empty filters nothing. By name, descending, "router x2" and "router x1" come
  // first, and the limit of 2 cuts off the rest.
  EXPECT_EQ(deviceIDs(admin(), "sort=name&order=desc&limit=2&status="), (V{"x2", "x1"}));
}

TEST_P(ApiTest, SummaryCountsOnlyTheCallersDevices) {
  // The rows can be checked against each other: the admin's 3 offline devices are north's 1 and
  // ent-b's 2, and its hash rate of 1100 is north's 1000 plus 100 from x1, as ent-b's devices add
  // 0.
  const struct {
    Caller who;
    int64_t devices, offline, openOffline, openHot;
    double hashrate;
    V sites;
  } cases[] = {
      {admin(), 5, 3, 3, 1, 1100, {"north", "shared", "south"}},
      {northAdmin(), 2, 1, 1, 0, 1000, {"north"}},
      // The shared site shows ent-b's device alone: neither x1's hash rate
      // nor its incident.
      {entB(), 2, 2, 2, 0, 0, {"shared", "south"}},
  };
  for (const auto& c : cases) {
    const FleetView f = read<FleetView>(call(c.who, "GET", "/fleet"));
    int64_t devices = 0;
    // The answer splits the devices by status, so the counts are added up to get how many devices
    // the caller sees. A device from outside the scope would show in the sum whatever its status.
    for (const auto& [status, n] : f.fleet.devices) devices += n;
    EXPECT_EQ(devices, c.devices) << c.who.op.name;
    EXPECT_EQ(f.fleet.devices.at("offline"), c.offline) << c.who.op.name;
    EXPECT_EQ(f.fleet.openIncidents.at("offline"), c.openOffline) << c.who.op.name;
    // Reading with at demands the key even for a count of zero: north's admin has no hot incident
    // and must still be given "hot" with 0.
    EXPECT_EQ(f.fleet.openIncidents.at("hot"), c.openHot) << c.who.op.name;
    EXPECT_DOUBLE_EQ(f.fleet.hashrateTH, c.hashrate) << c.who.op.name;
    // Sites are compared in the order answered, by id, and a site where the caller has no device
    // must be missing from the list.
    V sites;
    for (const TotalsView& s : f.sites) sites.push_back(s.siteID);
    EXPECT_EQ(sites, c.sites) << c.who.op.name;
  }
}

TEST_P(ApiTest, SeriesSumOnlyTheCallersDevices) {
  // Points' means, oldest first: the bucket of kNow - 2000, then kNow's.
  const struct {
    Caller who;
    std::string query;
    // The older bucket's 2030 is north's 2000 plus ent-b's 30, and of those 30 x2 gives 20 and s1
    // the other 10. The newer bucket's 1100 is north's 1000 plus 100 from the shared site. Ent-b
    // has no point there, so its series holds one mean instead of a second one of zero.
    std::vector<double> means;
  } cases[] = {
      {admin(), "subject=fleet", {2030, 1100}},
      {northAdmin(), "subject=fleet", {2000, 1000}},
      {entB(), "subject=fleet", {30}},
      {admin(), "subject=site&id=shared", {20, 100}},
      // A shared site, for an enterprise, is summed from its own devices.
      {entB(), "subject=site&id=shared", {20}},
      {entB(), "subject=site&id=north", {}},
      {entB(), "subject=device&id=x2&range=24h", {20}},
      {northAdmin(), "subject=device&id=n1&metric=hashrate", {1000}},
  };
  for (const auto& c : cases) {
    const SeriesView s = read<SeriesView>(call(c.who, "GET", "/series", c.query));
    std::vector<double> means;
    for (const PointView& p : s.points) means.push_back(p.mean);
    EXPECT_EQ(means, c.means) << c.who.op.name << " " << c.query;
    // Each case, the one over 24 hours included, is answered from points one minute step wide.
    EXPECT_EQ(s.rollupSeconds, kMinuteStep);
  }
  // Outside the scope, a device and a site do not exist.
  EXPECT_EQ(call(entB(), "GET", "/series", "subject=device&id=x1").status, 404);
  // A caller held to a site gets 404 for another site, while ent-b, held to an enterprise, got an
  // empty series for north above.
  EXPECT_EQ(call(northAdmin(), "GET", "/series", "subject=site&id=south").status, 404);
}

TEST_P(ApiTest, IncidentsOfTheCallersDevicesNewestFirst) {
  const struct {
    Caller who;
    std::string query;
    // Expected in the order answered, not sorted. The four open incidents are the offline ones of
    // x2, s1 and n2 and the hot one of x1, which agrees with the counts in the summary's test.
    V devices;
  } cases[] = {
      {admin(), "open=true", {"x2", "x1", "s1", "n2"}},
      {northAdmin(), "", {"n2"}},
      {entB(), "", {"x2", "s1"}},
      {entB(), "site=north", {}},
      {admin(), "kind=hot", {"x1"}},
      {entB(), "kind=hot", {}},
      {admin(), "limit=1", {"x2"}},
      {admin(), "device=s1", {"s1"}},
      {northAdmin(), "device=s1", {}},
  };
  for (const auto& c : cases) {
    // A filter that points outside the scope yields an empty list and not an error: north's admin
    // asking for device=s1 gets no rows, although s1 has an incident the admin sees.
    V got;
    for (const IncidentView& i :
         read<IncidentsView>(call(c.who, "GET", "/incidents", c.query)).incidents) {
      got.push_back(i.deviceID);
      // Each incident carries its device's name beside the id, which ties the row to the right
      // device.
      EXPECT_EQ(i.deviceName, "router " + i.deviceID);
    }
    // Same opening instant: newest by id first.
    EXPECT_EQ(got, c.devices) << c.who.op.name << " " << c.query;
  }
}

// An admin gets the same 404 for a device outside its scope as for the unknown id "nope", so the
// answer does not reveal that the device exists. A viewer may see the device it names, so it is
// told 403: the role is what stops it.
TEST_P(ApiTest, DeviceOutsideTheScopeIsNotFound) {
  const struct {
    Caller who;
    std::string method, path;
    int status;
  } cases[] = {
      {admin(), "GET", "/devices/s1", 200},
      {northAdmin(), "GET", "/devices/n1", 200},
      {northAdmin(), "GET", "/devices/s1", 404},
      {entB(), "GET", "/devices/x1", 404},
      {entB(), "GET", "/devices/x2", 200},
      {admin(), "GET", "/devices/nope", 404},
      {northAdmin(), "POST", "/devices/s1/revoke", 404},
      {entB(), "POST", "/devices/n1/revoke", 404},
      {viewer(), "POST", "/devices/n1/revoke", 403},
      {entBViewer(), "POST", "/devices/s1/revoke", 403},
  };
  for (const auto& c : cases) {
    const ApiAnswer a = call(c.who, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.who.op.name << " " << c.method << " " << c.path << ": "
                                  << a.body;
  }
  // Nothing was revoked by the refusals.
  const FleetView f = read<FleetView>(call(admin(), "GET", "/fleet"));
  // Counted as the admin without a limit, so that a revocation let through for one of the refused
  // callers would show, whichever device it hit.
  EXPECT_EQ(f.fleet.devices.at("revoked"), 0);
}

TEST_P(ApiTest, RevokeIsAuditedOnceAndRepeatsQuietly) {
  // Both rounds must give the same answer: revoking a device already revoked is no error, so a
  // client may repeat a request whose answer it lost.
  for (int i = 0; i < 2; ++i) {
    const DeviceDetailView d =
        read<DeviceDetailView>(call(northAdmin(), "POST", "/devices/n1/revoke", {}, "{}"));
    EXPECT_EQ(d.device.id, "n1");
    EXPECT_EQ(d.device.status, "revoked");
  }
  // The filter by action leaves out the rows of the fixture's codes, so the single row left shows
  // that the second revocation added none.
  const AuditListView audit =
      read<AuditListView>(call(admin(), "GET", "/audit", "action=device.revoke"));
  ASSERT_EQ(audit.events.size(), 1U);
  EXPECT_EQ(audit.events[0].actor, "nora");
  // The address is the one in Caller::source, as ApiRequest has no place for it.
  EXPECT_EQ(audit.events[0].source, "192.0.2.7");
  EXPECT_EQ(audit.events[0].target, "n1");
}

TEST_P(ApiTest, AuditShowsTheScopesRowsAndTheCallersOwn) {
  // Four changes by three callers, made in this order, give the newest four rows of the trail.
  // They must succeed, or the lists below would be off.
  ASSERT_EQ(call(entB(), "POST", "/devices/s1/revoke").status, 200);
  ASSERT_EQ(call(northAdmin(), "POST", "/devices/n2/revoke").status, 200);
  ASSERT_EQ(call(admin(), "POST", "/devices/x1/revoke").status, 200);
  ASSERT_EQ(
      call(northAdmin(), "POST", "/codes", {},
           R"({"site_id":"north","site_name":"N","enterprise_id":"ent-a","enterprise_name":"A"})")
          .status,
      201);
  const struct {
    Caller who;
    // The admin's nine rows are the four changes above and five older ones for codes. North's
    // admin sees two of those five and ent-b two. The revocation of x1 is in neither one's scope,
    // so only the admin sees it.
    V targets;  // newest first; codes as "code"
  } cases[] = {
      {admin(), {"code", "x1", "n2", "s1", "code", "code", "code", "code", "code"}},
      {northAdmin(), {"code", "n2", "code", "code"}},
      {entB(), {"s1", "code", "code"}},
  };
  for (const auto& c : cases) {
    V got;
    for (const AuditView& e : read<AuditListView>(call(c.who, "GET", "/audit")).events) {
      // What follows "code:" is cut off, so the expected lists need not know what each code is
      // called.
      got.push_back(e.target.starts_with("code:") ? "code" : e.target);
    }
    EXPECT_EQ(got, c.targets) << c.who.op.name;
  }
  // Since: a time, or how long ago (the rows were added at kNow).
  EXPECT_EQ(read<AuditListView>(call(admin(), "GET", "/audit", "since=1h")).events.size(), 9U);
  // By the API's clock the rows are more than five seconds old, so nothing falls inside the
  // window. The answer is then an empty list with a success status.
  EXPECT_EQ(read<AuditListView>(call(admin(), "GET", "/audit", "since=5s")).events.size(), 0U);
  EXPECT_EQ(read<AuditListView>(call(admin(), "GET", "/audit", "since=2023-11-14T22:13:20Z"))
                .events.size(),
            9U);
  // Nora revoked n2 first and made a code afterwards, so with a limit of 1 the newer row,
  // code.create, is the one that stays.
  const AuditListView mine =
      read<AuditListView>(call(admin(), "GET", "/audit", "actor=nora&limit=1"));
  ASSERT_EQ(mine.events.size(), 1U);
  EXPECT_EQ(mine.events[0].action, "code.create");
}

TEST_P(ApiTest, CodeIsShownOnlyWhenMade) {
  // This code is used all the way through the test: shown in this answer, listed without its
  // secret, spent by a device, and then gone from the list.
  const CreatedCodeView made = read<CreatedCodeView>(
      call(
          entB(), "POST", "/codes", {},
          R"({"site_id":"shared","site_name":"S","enterprise_id":"ent-b","enterprise_name":"B","ttl":"2h"})"),
      201);
  EXPECT_EQ(made.code.size(), 43U);
  // The ttl is turned into a fixed instant when the code is made: "2h" gives two hours after kNow.
  EXPECT_EQ(made.expires, at(kNow).add(std::chrono::hours(2)));
  // Without a known hub address the value is absent, not an empty string, so a client can tell
  // that it has to ask for one.
  EXPECT_FALSE(made.hubURL.has_value());
  // The maker, ent-b, is among the readers: not even it can get the secret back. The name is what
  // they can still recognise the code by.
  for (const Caller& who : {admin(), entB(), viewer()}) {
    const ApiAnswer a = call(who, "GET", "/codes");
    // The whole body is searched, not a single field, so the secret would be found under whatever
    // key it came out.
    EXPECT_EQ(a.body.find(made.code), std::string::npos) << a.body;
    V names;
    for (const CodeView& c : read<CodesView>(a).codes) names.push_back(c.name);
    EXPECT_NE(std::find(names.begin(), names.end(), made.name), names.end()) << who.op.name;
  }
  // The fixture's own codes are used; north's operator sees none of ent-b's.
  EXPECT_TRUE(read<CodesView>(call(northAdmin(), "GET", "/codes")).codes.empty());
  // Making a code leaves an audit row, and that row must not hold the secret either.
  EXPECT_EQ(call(admin(), "GET", "/audit").body.find(made.code), std::string::npos);
  // The code enrolls.
  protocol::Device d;
  ASSERT_TRUE(store_->enroll(enrollment(made.code, "new"), d).ok());
  EXPECT_EQ(d.SiteID, "shared");
  // The list holds codes still to be used. Enrolling one device has spent this one, so the list is
  // empty again.
  EXPECT_TRUE(read<CodesView>(call(admin(), "GET", "/codes")).codes.empty());
  // Told where devices reach a hub, the answer says it, for the enroll command.
  ApiOptions withHub;
  withHub.now = [] { return at(kAt); };
  withHub.hubURL = "https://hub.example:9081";
  // The options are handed over when an Api is built, so a different hub address takes a second
  // Api, here over the same store.
  Api told(*store_, std::move(withHub));
  // The body names the site alone, and that is enough: the admin need not give an enterprise.
  const ApiAnswer toldAnswer = told.call(admin(), {"POST", "/codes", "", R"({"site_id":"north"})"});
  ASSERT_EQ(toldAnswer.status, 201) << toldAnswer.body;
  // Calling told directly goes around the fixture's call, so the answer is held against the
  // OpenAPI document here.
  EXPECT_TRUE(document_->check("POST", "/api/v1/codes", 201, toldAnswer.body).ok());
  EXPECT_EQ(read<CreatedCodeView>(toldAnswer, 201).hubURL, "https://hub.example:9081");
}

TEST_P(ApiTest, LimitedAdminMakesCodesOnlyForItsScope) {
  const struct {
    Caller who;
    std::string body;
    int status;
    // Names the input that went beyond the scope: the site for north's admin, the enterprise for
    // ent-b. A viewer is refused for its role, whatever it sends, so no field is named. Ent-b is
    // not held to sites and may make a code for north, where it has no device.
    std::string field;
  } cases[] = {
      {northAdmin(), R"({"site_id":"south","enterprise_id":"ent-a"})", 403, "site_id"},
      {northAdmin(), R"({"site_id":"north","enterprise_id":"ent-a"})", 201, ""},
      {entB(), R"({"site_id":"north","enterprise_id":"ent-a"})", 403, "enterprise_id"},
      // An enterprise's operator need not name it.
      {entB(), R"({"site_id":"north"})", 201, ""},
      {viewer(), R"({"site_id":"north","enterprise_id":"ent-a"})", 403, ""},
  };
  for (const auto& c : cases) {
    const ApiAnswer a = call(c.who, "POST", "/codes", {}, c.body);
    EXPECT_EQ(a.status, c.status) << c.who.op.name << " " << c.body << ": " << a.body;
    // Only a refusal has an error object, so a 201 is checked by its status alone.
    if (a.status >= 400) {
      EXPECT_EQ(read<ErrorAnswerView>(a, c.status).error.field, c.field);
    }
  }
}

TEST_P(ApiTest, BadInputIsRefusedNamingTheField) {
  // Every request is sent as the admin without a limit, so none of these refusals can be put down
  // to role or scope.
  const struct {
    // The limits of 0 and 501 lie just outside the range of 1 to 500. Path shapes count as well:
    // "/devices/" is no route and gets 404, while "/devices" with DELETE is a route under another
    // method and gets 405.
    std::string method, path, query, body;
    int status;
    // The field is the input to correct, which may be one left out: "from" alone blames "to", a
    // "from" later than "to" blames "from", and "range" next to "from" blames "range". It is empty
    // where no single input is at fault, as for a body that is not JSON or an unknown operator.
    std::string code, field;
  } cases[] = {
      {"GET", "/devices", "limit=0", "", 400, "invalid_request", "limit"},
      {"GET", "/devices", "limit=501", "", 400, "invalid_request", "limit"},
      {"GET", "/devices", "limit=ten", "", 400, "invalid_request", "limit"},
      {"GET", "/devices", "status=asleep", "", 400, "invalid_request", "status"},
      {"GET", "/devices", "sort=size", "", 400, "invalid_request", "sort"},
      {"GET", "/devices", "order=up", "", 400, "invalid_request", "order"},
      {"GET", "/devices", "cursor=zz", "", 400, "invalid_request", "cursor"},
      {"GET", "/devices", "colour=red", "", 400, "invalid_request", "colour"},
      {"GET", "/devices", "site=a&site=b", "", 400, "invalid_request", "site"},
      {"GET", "/devices", "search=%zz", "", 400, "invalid_request", "search"},
      {"GET", "/series", "subject=planet", "", 400, "invalid_request", "subject"},
      {"GET", "/series", "subject=site", "", 400, "invalid_request", "id"},
      {"GET", "/series", "metric=speed", "", 400, "invalid_request", "metric"},
      {"GET", "/series", "range=2d", "", 400, "invalid_request", "range"},
      {"GET", "/series", "from=yesterday&to=2023-01-01T00:00:00Z", "", 400, "invalid_request",
       "from"},
      {"GET", "/series", "from=2023-01-01T00:00:00Z", "", 400, "invalid_request", "to"},
      {"GET", "/series", "from=2023-01-02T00:00:00Z&to=2023-01-01T00:00:00Z", "", 400,
       "invalid_request", "from"},
      {"GET", "/series", "range=1h&from=2023-01-01T00:00:00Z", "", 400, "invalid_request", "range"},
      {"GET", "/incidents", "open=yes", "", 400, "invalid_request", "open"},
      {"GET", "/incidents", "kind=fire", "", 400, "invalid_request", "kind"},
      {"GET", "/audit", "since=now", "", 400, "invalid_request", "since"},
      {"GET", "/audit", "limit=-1", "", 400, "invalid_request", "limit"},
      {"POST", "/codes", "", R"({"site_id":"n","enterprise_id":"e","colour":1})", 400,
       "invalid_request", "colour"},
      {"POST", "/codes", "", R"({"enterprise_id":"e"})", 400, "invalid_request", "site_id"},
      {"POST", "/codes", "", R"({"site_id":"n","enterprise_id":"e","ttl":"soon"})", 400,
       "invalid_request", "ttl"},
      {"POST", "/codes", "", R"({"site_id":"n","enterprise_id":"e","ttl":"-1h"})", 400,
       "invalid_request", "ttl"},
      {"POST", "/codes", "",
       R"({"site_id":"n","enterprise_id":"e","expires":"2000-01-01T00:00:00Z"})", 400,
       "invalid_request", "expires"},
      {"POST", "/codes", "", "[", 400, "invalid_request", ""},
      {"POST", "/devices/n1/revoke", "", R"({"why":"x"})", 400, "invalid_request", "why"},
      {"POST", "/operators", "", R"({"name":"x y","role":"admin"})", 400, "invalid_request",
       "name"},
      {"POST", "/operators", "", R"({"name":"xy","role":"boss"})", 400, "invalid_request", "role"},
      {"POST", "/operators", "", R"({"name":"xy"})", 400, "invalid_request", "role"},
      {"POST", "/operators", "", R"({"name":"xy","role":"viewer","password":"short"})", 400,
       "invalid_request", "password"},
      {"POST", "/operators", "", R"({"name":"xy","role":"viewer","sites":["a,b"]})", 400,
       "invalid_request", "sites"},
      {"POST", "/operators", "", R"({"name":"xy","role":"viewer","sites":["a"],"enterprise":"e"})",
       400, "invalid_request", "enterprise"},
      {"PATCH", "/operators/nobody", "", R"({"role":"admin"})", 404, "not_found", ""},
      {"DELETE", "/operators/nobody", "", "", 404, "not_found", ""},
      {"DELETE", "/operators/root", "", "", 409, "conflict", ""},
      {"GET", "/nothing", "", "", 404, "not_found", ""},
      {"GET", "/devices/", "", "", 404, "not_found", ""},
      {"DELETE", "/devices", "", "", 405, "method_not_allowed", ""},
      {"GET", "/devices/n1/revoke", "", "", 405, "method_not_allowed", ""},
  };
  for (const auto& c : cases) {
    const ApiAnswer a = call(admin(), c.method, c.path, c.query, c.body);
    const ErrorAnswerView e = read<ErrorAnswerView>(a, c.status);
    EXPECT_EQ(e.error.code, c.code) << c.method << " " << c.path << "?" << c.query << " " << c.body;
    EXPECT_EQ(e.error.field, c.field)
        << c.method << " " << c.path << "?" << c.query << " " << c.body << ": " << a.body;
  }
}

// The admin role is not enough here: north's admin and ent-b may revoke devices and make codes,
// but their limits bar them from the operators' routes, reading included.
TEST_P(ApiTest, OperatorsAreForUnlimitedAdminsAlone) {
  for (const Caller& who : {viewer(), northAdmin(), entB()}) {
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/operators"},
                                                          {"POST", "/operators"},
                                                          {"GET", "/operators/root"},
                                                          {"PATCH", "/operators/root"},
                                                          {"DELETE", "/operators/root"}}) {
      // One body serves all methods. It would do for adding an operator, so a 403 for the POST is
      // about who is calling and not about what was sent.
      const ApiAnswer a = call(who, method, path, {}, R"({"name":"x","role":"admin"})");
      EXPECT_EQ(read<ErrorAnswerView>(a, 403).error.code, "forbidden")
          << who.op.name << " " << method << " " << path;
    }
  }
  std::vector<Operator> stored;
  ASSERT_TRUE(store_->operators(stored).ok());
  // The callers of these tests are not rows in the store, so the list is empty unless one of the
  // refused POSTs got through.
  EXPECT_TRUE(stored.empty());
}

TEST_P(ApiTest, GeneratedPasswordIsShownOnceAndHashesNever) {
  // The body has no password, so the API makes one up and hands it back in this answer, the one
  // chance to learn it.
  const AddedOperatorView added = read<AddedOperatorView>(
      call(admin(), "POST", "/operators", {},
           R"({"name":"olga","role":"viewer","sites":["south","north","south"]})"),
      201);
  ASSERT_TRUE(added.generatedPassword.has_value());
  const std::string secret = *added.generatedPassword;
  EXPECT_GE(secret.size(), 12U);
  // The sites were sent as south, north, south: they come back sorted and with the repeat dropped.
  EXPECT_EQ(added.op.sites, (V{"north", "south"}));
  EXPECT_EQ(added.op.role, "viewer");
  // The password works, and is stored only as its hash.
  Operator o;
  std::string hash;
  bool found = false;
  // The hash is fetched from the store itself, since the API's answers do not carry it.
  ASSERT_TRUE(store_->operatorLogin("olga", o, hash, found).ok());
  ASSERT_TRUE(found);
  bool match = false;
  // A result of ok says only that the check could be carried out. Whether the password fits the
  // hash is told by match, so both are looked at.
  ASSERT_TRUE(password::verify(hash, secret, match).ok());
  EXPECT_TRUE(match);
  // A given password is not echoed.
  const ApiAnswer given =
      call(admin(), "POST", "/operators", {},
           R"({"name":"gus","role":"admin","password":"correct horse battery"})");
  EXPECT_EQ(given.status, 201) << given.body;
  EXPECT_EQ(given.body.find("correct horse"), std::string::npos);
  EXPECT_EQ(given.body.find("generated_password"), std::string::npos);
  // Adding a name that is taken is a conflict and not an update. To change gus, a client has to
  // use PATCH.
  EXPECT_EQ(call(admin(), "POST", "/operators", {}, R"({"name":"gus","role":"admin"})").status,
            409);
  // Neither the password nor the hash ever appears again.
  const ApiAnswer changed =
      call(admin(), "PATCH", "/operators/olga", {}, R"({"role":"admin","enterprise":"ent-b"})");
  const OperatorView after = read<OperatorView>(changed);
  EXPECT_EQ(after.role, "admin");
  // Olga had two sites, and naming an enterprise took them away: an operator is limited by sites
  // or by an enterprise, and a POST that gives both is refused.
  EXPECT_TRUE(after.sites.empty());
  EXPECT_EQ(after.enterprise, "ent-b");
  for (const std::string_view path : {"/operators", "/operators/olga", "/audit"}) {
    const ApiAnswer a = call(admin(), "GET", path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body.find(secret), std::string::npos) << path;
    // An Argon2 hash in its encoded form starts with "$argon2", so this search finds the hash of
    // either operator and needs no known value.
    EXPECT_EQ(a.body.find("$argon2"), std::string::npos) << path;
  }
  EXPECT_EQ(read<OperatorsView>(call(admin(), "GET", "/operators")).operators.size(), 2U);
  // A new password by PATCH replaces the old one.
  ASSERT_EQ(
      call(admin(), "PATCH", "/operators/olga", {}, R"({"password":"another long secret"})").status,
      200);
  // The login is read again because hash still holds the value from before the change, which would
  // fit only the generated password.
  ASSERT_TRUE(store_->operatorLogin("olga", o, hash, found).ok());
  ASSERT_TRUE(password::verify(hash, "another long secret", match).ok());
  EXPECT_TRUE(match);
  // A deletion answers 204, which has no body, so the lookup that follows is what shows the
  // operator is gone.
  EXPECT_EQ(call(admin(), "DELETE", "/operators/olga").status, 204);
  EXPECT_EQ(call(admin(), "GET", "/operators/olga").status, 404);
}

TEST_P(ApiTest, EveryRouteAnswersAsDocumented) {
  // One request that succeeds for each route. The order matters for the operators: ann has to be
  // added before she is read, changed and deleted, and each step needs the one before it.
  const struct {
    // In the PATCH the null lifts ann's enterprise in the same request that gives her a site, so
    // she never has both limits at once.
    std::string method, path, query, body;
    int status;
  } cases[] = {
      {"GET", "/fleet", "", "", 200},
      {"GET", "/devices", "sort=temperature&order=desc&limit=2", "", 200},
      {"GET", "/devices/n1", "", "", 200},
      {"POST", "/devices/x2/revoke", "", "", 200},
      {"GET", "/series", "subject=device&id=n1&metric=temperature&range=7d", "", 200},
      {"GET", "/incidents", "open=false", "", 200},
      {"POST", "/codes", "",
       R"({"site_id":"north","enterprise_id":"ent-a","expires":"2023-11-15T00:00:00Z"})", 201},
      {"GET", "/codes", "", "", 200},
      {"GET", "/audit", "", "", 200},
      {"POST", "/operators", "", R"({"name":"ann","role":"viewer","enterprise":"ent-b"})", 201},
      {"GET", "/operators", "", "", 200},
      {"GET", "/operators/ann", "", "", 200},
      {"PATCH", "/operators/ann", "", R"({"sites":["north"],"enterprise":null})", 200},
      {"DELETE", "/operators/ann", "", "", 204},
      {"GET", "/openapi.json", "", "", 200},
  };
  for (const auto& c : cases) {
    const ApiAnswer a = call(admin(), c.method, c.path, c.query, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
  }
  std::set<std::string> routes;
  for (const RouteSpec& r : routeSpecs()) {
    routes.insert(std::string(r.method) + " " + std::string(r.pattern));
  }
  // The fixture's call notes each operation it has held against the document, by its route's
  // pattern and not by the path sent. Comparing with the table makes a new route fail here until
  // it has a case above.
  EXPECT_EQ(document_->checked(), routes);
}

TEST_P(ApiTest, DatabaseTroubleIsUnavailable) {
  // A table gone under the running store: its statements fail as storage.
  const char* drop = "DROP TABLE incidents";
  // The table is dropped over a connection of the test's own, while the store keeps running. For
  // SQLite db_ is the database's file, for Postgres it is a connection string.
  if (GetParam() == Engine::SQLite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // EXPECT and not ASSERT: a failed drop must not leave the function before the connection is
    // closed.
    EXPECT_EQ(sqlite3_exec(db, drop, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  } else {
    // PQconnectdb hands back a connection object even when it could not connect. Such a failure
    // shows in the status of the statement below, and PQfinish is due in either case.
    PGconn* pg = PQconnectdb(db_.c_str());
    PGresult* r = PQexec(pg, drop);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(pg);
    PQclear(r);
    // Comes last, since the text of PQerrorMessage belongs to the connection and is gone once that
    // is closed.
    PQfinish(pg);
  }
  // The fleet's summary counts open incidents, so it needs the missing table as much as the list
  // of incidents does.
  for (const std::string path : {"/incidents", "/fleet"}) {
    const ApiAnswer a = call(admin(), "GET", path);
    EXPECT_EQ(read<ErrorAnswerView>(a, 503).error.code, "unavailable") << path;
  }
  // The list of devices does without that table and goes on answering: the trouble stays with the
  // requests that touch it, and the Api does not shut down as a whole.
  EXPECT_EQ(call(admin(), "GET", "/devices").status, 200);
}

TEST_P(ApiTest, KnowsItsPathsWhateverTheMethod) {
  // Only the shape of a path is asked about, so the devices "a" and the operator "x" need not
  // exist. Segments are matched exactly: a slash too many, as in "/fleet/" or "//fleet", makes a
  // path no route has.
  const struct {
    std::string path;
    bool known;
  } cases[] = {{"/fleet", true},
               {"/devices", true},
               {"/devices/a", true},
               {"/devices/a/revoke", true},
               {"/devices/a/b", false},
               {"/operators/x", true},
               {"/", false},
               {"", false},
               {"/fleet/", false},
               {"//fleet", false},
               {"/openapi.json", true}};
  for (const auto& c : cases) EXPECT_EQ(api_->knows(c.path), c.known) << c.path;
}

// Runs every test above once on each engine. A test that has to know which one it is on, as when
// dropping a table, asks GetParam.
INSTANTIATE_TEST_SUITE_P(Engines, ApiTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         engineName);

}  // namespace
}  // namespace qx::registry::admin
