/*
 * Builds the JSON answer for an error: the kind picks its row of kApiErrors, which gives the code
 * and the HTTP status, and the body is written from two small structs through their field lists in
 * qx::json.
 */
#include "internal/registry/admin/api_error.h"

#include "internal/platform/json/json.h"

namespace qx::registry::admin {
namespace {

struct ErrorDetail {
  std::string code, message;
  std::string field;
};

struct ErrorBody {
  ErrorDetail error;
};

}  // namespace
}  // namespace qx::registry::admin

namespace qx::json {
template <>
struct Fields<registry::admin::ErrorDetail> {
  static constexpr auto list =
      std::tuple{field("code", &registry::admin::ErrorDetail::code),
                 field("message", &registry::admin::ErrorDetail::message),
                 field("field", &registry::admin::ErrorDetail::field, Omit::Empty)};
};
template <>
struct Fields<registry::admin::ErrorBody> {
  static constexpr auto list = std::tuple{field("error", &registry::admin::ErrorBody::error)};
};
}  // namespace qx::json

namespace qx::registry::admin {

// The enum's value is the index, so the table's order must match the enum's: NotFound has the
// value 5 and picks the sixth row, "not_found" with 404.
const ApiErrorInfo& errorInfo(ApiError e) { return kApiErrors[static_cast<int>(e)]; }

ApiAnswer errorAnswer(ApiError e, std::string_view message, std::string_view field) {
  const ApiErrorInfo& info = errorInfo(e);
  ErrorBody b{{std::string(info.code), std::string(message), std::string(field)}};
  ApiAnswer a{info.status, {}};
  // Only NaN, infinities and far times fail to write; an error has none.
  (void)json::encode(b, a.body);
  return a;
}

}  // namespace qx::registry::admin
