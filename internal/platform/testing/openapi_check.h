// Checks HTTP answers against an OpenAPI 3.1 document, for tests: given a
// request's method and path and the answer's status and body, finds the
// operation and the response the document declares for them and checks
// the body against its JSON schema.
//
// The schemas are checked for the subset a hand-written document of ours
// uses: type (one name or a list, "null" included), properties, required,
// additionalProperties (false or a schema), items, enum, const, minimum,
// maximum, $ref to "#/components/...", oneOf, anyOf and format
// "date-time" (annotations such as description are read past). A
// schema keyword outside that subset is an error of the document, so that
// a check never passes by ignoring what it cannot read.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/core/error.h"

namespace qx::testing {

class OpenApiCheck {
 public:
  // Reads the document's text. Its first server's URL, when it is a path
  // ("/api/v1"), is the prefix of every path given to check().
  [[nodiscard]] static Error load(std::string_view document, std::unique_ptr<OpenApiCheck>& out);
  ~OpenApiCheck();

  // Checks one answer. path is the request's path without the query. The
  // response is found by the exact status, then "4XX"-style, then
  // "default". An answer with a body must have a JSON content declared,
  // and one without (204) must declare none. The Error names what does not
  // match and where ("$.devices[3].status: ...").
  [[nodiscard]] Error check(std::string_view method, std::string_view path, int status,
                            std::string_view body);

  // Every operation of the document as "METHOD /template" ("GET
  // /devices/{id}"), and those check() has matched so far.
  std::set<std::string> operations() const;
  std::set<std::string> checked() const;

  struct Doc;

 private:
  OpenApiCheck() = default;
  std::unique_ptr<Doc> doc_;
};

}  // namespace qx::testing
