// The administration API's test fleet: two enterprises over three sites,
// one of them shared, with samples, rollups and incidents, and callers of
// every kind. Run on each engine (the store's suite, store_suite.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/testing/openapi_check.h"
#include "internal/registry/admin/api.h"
#include "internal/registry/admin/api_routes.h"
#include "internal/registry/admin/api_views.h"
#include "internal/registry/testing/store_suite.h"

namespace qx::registry::admin {

// Devices, site, enterprise, and the hash rate of their one sample:
//   n1 north/ent-a 1000 TH/s at kNow (online)
//   n2 north/ent-a 2000 TH/s at kNow - 2000 (offline, an open incident)
//   s1 south/ent-b   10 TH/s at kNow - 2000 (offline, an open incident)
//   x1 shared/ent-a 100 TH/s at kNow (online, its miner hot: an open incident)
//   x2 shared/ent-b  20 TH/s at kNow - 2000 (offline, an open incident)
class ApiTest : public FleetTest {
 protected:
  static constexpr int64_t kAt = kNow + 10;

  void SetUp() override {
    FleetTest::SetUp();
    device("n1", "north", "ent-a", 1000, kNow);
    device("n2", "north", "ent-a", 2000, kNow - 2000);
    device("s1", "south", "ent-b", 10, kNow - 2000);
    device("x1", "shared", "ent-a", 100, kNow, 90);
    device("x2", "shared", "ent-b", 20, kNow - 2000);
    IncidentOptions io;
    IncidentReview r;
    ASSERT_TRUE(store_->reviewIncidents(at(kNow - 200), io, r).ok());
    ASSERT_TRUE(store_->reviewIncidents(at(kNow), io, r).ok());
    ASSERT_EQ(r.opened, 4);
    ApiOptions o;
    o.now = [] { return at(kAt); };
    api_ = std::make_unique<Api>(*store_, std::move(o));
    Error err = testing::OpenApiCheck::load(openApiDocument(), document_);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  void device(const std::string& id, const std::string& site, const std::string& enterprise,
              double hashrate, int64_t atSec, double temperature = 70) {
    CodeOptions o;
    o.siteID = site;
    o.siteName = "Site " + site;
    o.enterpriseID = enterprise;
    o.enterpriseName = "Enterprise " + enterprise;
    protocol::Device d;
    Error err = store_->enroll(enrollment(code(o), id), d);
    ASSERT_TRUE(err.ok()) << err.text();
    send(id, sampleOf(1, atSec, {miner("m-" + id, hashrate, 3000, temperature)}));
  }

  // The callers: every kind of operator.
 public:
  static Caller caller(const std::string& name, Role role, Scope scope = {}) {
    Caller c;
    c.op.name = name;
    c.op.role = role;
    c.op.scope = std::move(scope);
    c.source = "192.0.2.7";
    return c;
  }
  static Caller admin() { return caller("root", Role::Admin); }
  static Caller viewer() { return caller("watcher", Role::Viewer); }
  static Caller northAdmin() { return caller("nora", Role::Admin, Scope{{"north"}, ""}); }
  static Caller entB() { return caller("bert", Role::Admin, Scope{{}, "ent-b"}); }
  static Caller entBViewer() { return caller("bea", Role::Viewer, Scope{{}, "ent-b"}); }

 protected:
  // Every answer of a route is checked against the document, errors too;
  // a path or method no route has has no operation there to hold it to.
  ApiAnswer call(const Caller& who, std::string_view method, std::string_view path,
                 std::string_view query = {}, std::string_view body = {}) {
    ApiAnswer a = api_->call(who, ApiRequest{method, path, query, body});
    if (a.status != 405 && api_->knows(path)) {
      Error err =
          document_->check(method, std::string(kApiPrefix) + std::string(path), a.status, a.body);
      EXPECT_TRUE(err.ok()) << method << " " << path << "?" << query << ": " << err.text();
    }
    return a;
  }

  // The answer's body read strictly into T; fails the test otherwise.
  template <class T>
  T read(const ApiAnswer& a, int status = 200) {
    EXPECT_EQ(a.status, status) << a.body;
    T v{};
    Error err = json::decode(a.body, v, json::Mode::Strict);
    EXPECT_TRUE(err.ok()) << err.text() << ": " << a.body;
    return v;
  }

  std::vector<std::string> deviceIDs(const Caller& who, std::string_view query = {}) {
    std::vector<std::string> out;
    for (const DeviceView& d : read<DevicePageView>(call(who, "GET", "/devices", query)).devices) {
      out.push_back(d.id);
    }
    return out;
  }

  std::unique_ptr<Api> api_;
  std::unique_ptr<testing::OpenApiCheck> document_;
};

// The error object of an answer.
struct ErrorView {
  std::string code, message, field;
};
struct ErrorAnswerView {
  ErrorView error;
};

}  // namespace qx::registry::admin

template <>
struct qx::json::Fields<qx::registry::admin::ErrorView> {
  using R = qx::registry::admin::ErrorView;
  static constexpr auto list =
      std::tuple{field("code", &R::code), field("message", &R::message), field("field", &R::field)};
};
template <>
struct qx::json::Fields<qx::registry::admin::ErrorAnswerView> {
  using R = qx::registry::admin::ErrorAnswerView;
  static constexpr auto list = std::tuple{field("error", &R::error)};
};
