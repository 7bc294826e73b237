// StaticAssets: a single-page application's files, carried in the program
// and served as they are.
//
// Files under /assets/ carry a digest of their bytes in their names, so an
// answer for one never changes: they are cached for a year ("immutable").
// Every other GET path that does not name a file is a page of the
// application and gets index.html with "no-store", so that links into the
// application work and a new build is seen at once. Unknown /assets/ files
// are 404. Every answer carries a Content-Security-Policy that lets the
// page load nothing but its own origin's files.
#pragma once

#include <span>
#include <string_view>

#include "internal/platform/http/handler.h"

namespace qx::web {

struct StaticAsset {
  std::string_view path;   // "/index.html", "/assets/app-0123456789abcdef.js"
  std::string_view bytes;  // static storage
};

inline constexpr std::string_view kAssetsPrefix = "/assets/";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The Content-Type of a file by its name's extension.
std::string_view contentTypeOf(std::string_view path);

// Serves GET and HEAD from files, which must hold "/index.html" and must
// outlive the handler; other methods get 405.
http::Handler staticAssets(std::span<const StaticAsset> files);

}  // namespace qx::web
