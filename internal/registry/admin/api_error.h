// The API's errors: a stable code, its HTTP status, and a message for
// people. Every error answer of the administration API, the transport's
// included, is
//
//   {"error":{"code":"invalid_request","message":"limit: must be 1 to 500","field":"limit"}}
//
// with "field" only when one input is at fault. The codes are this table's.
#pragma once

#include <string_view>

#include "internal/registry/admin/api.h"

namespace qx::registry::admin {

enum class ApiError {
  InvalidRequest,    // 400: a malformed body or a bad value, field named
  Unauthenticated,   // 401: no session or token, or an expired one
  LoginFailed,       // 401: wrong name or password (one message for both)
  Forbidden,         // 403: the role does not allow it
  CsrfFailed,        // 403: a change without the session's anti-CSRF token
  NotFound,          // 404: no such route, or nothing the caller may see
  MethodNotAllowed,  // 405
  Conflict,          // 409: the name is taken, the state does not allow it
  TooLarge,          // 413: a body over the limit
  Throttled,         // 429: too many failed logins; Retry-After says when
  Busy,              // 503: password checks are all taken; try again
  Unavailable,       // 503: the database did not answer
};

struct ApiErrorInfo {
  ApiError error;
  std::string_view code;
  int status;
};

// One row per ApiError, in its order.
inline constexpr ApiErrorInfo kApiErrors[] = {
    {ApiError::InvalidRequest, "invalid_request", 400},
    {ApiError::Unauthenticated, "unauthenticated", 401},
    {ApiError::LoginFailed, "login_failed", 401},
    {ApiError::Forbidden, "forbidden", 403},
    {ApiError::CsrfFailed, "csrf_failed", 403},
    {ApiError::NotFound, "not_found", 404},
    {ApiError::MethodNotAllowed, "method_not_allowed", 405},
    {ApiError::Conflict, "conflict", 409},
    {ApiError::TooLarge, "too_large", 413},
    {ApiError::Throttled, "throttled", 429},
    {ApiError::Busy, "busy", 503},
    {ApiError::Unavailable, "unavailable", 503},
};

const ApiErrorInfo& errorInfo(ApiError e);

// The error answer; field empty when no single input is at fault.
[[nodiscard]] ApiAnswer errorAnswer(ApiError e, std::string_view message,
                                    std::string_view field = {});

}  // namespace qx::registry::admin
