/*
 * Runs a table of answers through one loaded document and compares each outcome with the text
 * expected in the Error, then compares the operations the document has with those that were
 * matched. A second test covers what must be refused: text that is no JSON, a document without
 * paths and a schema keyword the checker does not know. The table's cases share one OpenApiCheck,
 * so the set of checked operations builds up over the whole table and is read after the loop.
 */
#include "internal/platform/testing/openapi_check.h"

#include <gtest/gtest.h>

namespace qx::testing {
namespace {

// A small document with what the checker must hold answers to: a path
// parameter beside a literal path, a nullable member, an enum, a date-time,
// a $ref, additionalProperties false, a 4XX range and a 204.
constexpr std::string_view kDoc = R"({
  "openapi": "3.1.0",
  "info": {"title": "t", "version": "1"},
  "servers": [{"url": "/api/v1"}],
  "paths": {
    "/things": {"get": {"responses": {
      "200": {"description": "ok", "content": {"application/json": {"schema": {
        "type": "object", "required": ["things"], "additionalProperties": false,
        "properties": {"things": {"type": "array", "items": {"$ref": "#/components/schemas/Thing"}},
                       "next": {"type": ["string", "null"]}}}}}},
      "4XX": {"$ref": "#/components/responses/Error"}}}},
    "/things/{id}": {
      "get": {"responses": {"200": {"description": "ok", "content": {"application/json": {
        "schema": {"$ref": "#/components/schemas/Thing"}}}}}},
      "delete": {"responses": {"204": {"description": "gone"}}}},
    "/things/new": {"post": {"responses": {"201": {"description": "made", "content": {
      "application/json": {"schema": {"oneOf": [{"type": "integer", "minimum": 1}, {"type": "string"}]}}}}}}}
  },
  "components": {
    "schemas": {
      "Thing": {"type": "object", "required": ["id", "state", "at"], "additionalProperties": false,
        "properties": {"id": {"type": "string"}, "state": {"enum": ["on", "off"]},
                       "at": {"type": "string", "format": "date-time"},
                       "load": {"type": "number", "maximum": 1}}}},
    "responses": {"Error": {"description": "error", "content": {"application/json": {"schema": {
      "type": "object", "required": ["error"], "properties": {"error": {"type": "string"}}}}}}}
  }
})";

// One answer and its expected outcome. problem is searched for inside the Error's text, so a case
// pins down the part it is about and leaves the rest of the wording free.
struct Case {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* body;
  const char* problem;  // a part of the Error's text; empty: the answer fits
};

// Each failing case is meant to break one rule and pass the steps before it. In "above the
// maximum" the time with its offset is valid and 2 passes as a number, so only the limit of 1 is
// left to refuse it. For oneOf, 3 matches the integer alone and fits, while 0 is below the minimum
// of 1 and no string either. A new case that fits also adds its operation to the set compared at
// the end of the test.
constexpr Case kCases[] = {
    {"list", "GET", "/api/v1/things", 200,
     R"({"things":[{"id":"a","state":"on","at":"2026-12-18T11:25:54.5Z","load":0.5}],"next":null})",
     ""},
    {"nullable as text", "GET", "/api/v1/things", 200, R"({"things":[],"next":"c1"})", ""},
    {"an undeclared member", "GET", "/api/v1/things", 200, R"({"things":[],"more":1})",
     "$.more: a member the document does not declare"},
    {"a member missing", "GET", "/api/v1/things", 200, R"({})", "\"things\" is missing"},
    {"deep in a list", "GET", "/api/v1/things", 200,
     R"({"things":[{"id":"a","state":"on","at":"2026-12-18T11:25:54Z"},{"id":"b","state":"dim","at":"2026-12-18T11:25:54Z"}]})",
     "$.things[1].state"},
    {"wrong type", "GET", "/api/v1/things/a", 200,
     R"({"id":7,"state":"on","at":"2026-12-18T11:25:54Z"})",
     "$.id: is integer, the document says string"},
    {"not a time", "GET", "/api/v1/things/a", 200, R"({"id":"a","state":"on","at":"yesterday"})",
     "not an RFC 3339 time"},
    {"above the maximum", "GET", "/api/v1/things/a", 200,
     R"({"id":"a","state":"on","at":"2026-12-18T11:25:54+01:00","load":2})", "above the maximum"},
    {"a range of statuses", "GET", "/api/v1/things", 404, R"({"error":"nope"})", ""},
    {"an undeclared status", "GET", "/api/v1/things/a", 500, R"({})", "declares no 500 answer"},
    {"an empty answer", "DELETE", "/api/v1/things/a", 204, "", ""},
    {"a body where none is declared", "DELETE", "/api/v1/things/a", 204, "{}", "no JSON content"},
    {"a literal path before a parameter", "POST", "/api/v1/things/new", 201, "3", ""},
    {"oneOf matching none", "POST", "/api/v1/things/new", 201, "0", "matches 0 of oneOf"},
    {"no such operation", "PATCH", "/api/v1/things/a", 200, "{}", "no such operation"},
    {"no such path", "GET", "/api/v1/other", 200, "{}", "no path of the document fits"},
    {"outside the server", "GET", "/things", 200, "{}", "not under the server's path"},
    {"no JSON", "GET", "/api/v1/things/a", 200, "{", "the body is no JSON"},
};

TEST(OpenApiCheck, HoldsAnswersToTheDocument) {
  std::unique_ptr<OpenApiCheck> doc;
  // ASSERT and not EXPECT, because the loop below would otherwise use a null pointer.
  ASSERT_TRUE(OpenApiCheck::load(kDoc, doc).ok());
  for (const Case& c : kCases) {
    // Adds the case's name to a failure, as all cases share the same lines.
    SCOPED_TRACE(c.name);
    Error err = doc->check(c.method, c.path, c.status, c.body);
    if (std::string_view(c.problem).empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_FALSE(err.ok());
      // Checked besides the failure itself, so that an answer refused for some other reason does
      // not pass the case.
      EXPECT_NE(err.text().find(c.problem), std::string::npos) << err.text();
    }
  }
  // GET /things/{id} is listed here but not among the checked ones: the table asks for it several
  // times, and each of those answers is meant to fail. POST /things/new shows that the literal
  // path was taken, since the template beside it would have given another name.
  EXPECT_EQ(doc->operations(), (std::set<std::string>{"GET /things", "GET /things/{id}",
                                                      "DELETE /things/{id}", "POST /things/new"}));
  // Only answers that fit count as checked.
  EXPECT_EQ(doc->checked(),
            (std::set<std::string>{"GET /things", "DELETE /things/{id}", "POST /things/new"}));
}

TEST(OpenApiCheck, RefusesWhatItCannotRead) {
  std::unique_ptr<OpenApiCheck> doc;
  // Broken JSON comes back as an Error. The next line is valid JSON and fails for its missing
  // paths instead.
  EXPECT_FALSE(OpenApiCheck::load("{", doc).ok());
  EXPECT_FALSE(OpenApiCheck::load(R"({"openapi":"3.1.0"})", doc).ok());
  // A keyword the checker does not enforce must not pass silently.
  ASSERT_TRUE(OpenApiCheck::load(R"({"paths":{"/x":{"get":{"responses":{"200":{"description":"",
      "content":{"application/json":{"schema":{"type":"string","pattern":"^a"}}}}}}}}})",
                                 doc)
                  .ok());
  // Loading succeeds because load() does not look into schemas; the keyword is met only when an
  // answer reaches its schema. The body "b" is a string, so a checker that skipped the pattern
  // would have let it pass.
  Error err = doc->check("GET", "/x", 200, R"("b")");
  EXPECT_NE(err.text().find("does not know the schema keyword \"pattern\""), std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace qx::testing
