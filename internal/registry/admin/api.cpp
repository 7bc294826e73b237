#include "internal/registry/admin/api.h"

#include "internal/registry/admin/api_error.h"

namespace qx::registry::admin {

Api::Api(Store& store, ApiOptions options) : store_(store), options_(std::move(options)) {}

bool Api::knows(std::string_view /*path*/) const { return false; }

ApiAnswer Api::call(const Caller& /*who*/, const ApiRequest& req) {
  return errorAnswer(ApiError::NotFound, "no such resource: " + std::string(req.path));
}

}  // namespace qx::registry::admin
