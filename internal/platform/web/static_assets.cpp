/*
 * Serves a fixed set of in-memory files as a single-page application. A request first gets the
 * common headers, then passes the method check, and then its path decides between an exact asset
 * lookup and the index page. That same choice sets the caching, so the two must be changed
 * together.
 */
#include "internal/platform/web/static_assets.h"

#include <string>

namespace qx::web {
namespace {

constexpr std::string_view kIndex = "/index.html";

void commonHeaders(http::Response& res) {
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Security-Policy", kContentSecurityPolicy);
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("X-Frame-Options", "DENY");
}

// Exact, case-sensitive match by linear scan; the first of two equal paths wins. The pointer leads
// into files, and null means no match.
const StaticAsset* find(std::span<const StaticAsset> files, std::string_view path) {
  for (const StaticAsset& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace

// Compares suffixes with the dot included, so "app.json" does not match ".js". The case of letters
// counts: "A.PNG" falls through to the default.
std::string_view contentTypeOf(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

// The closure holds only the span, so neither paths nor bytes are copied when the handler is made.
http::Handler staticAssets(std::span<const StaticAsset> files) {
  return [files](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    commonHeaders(res);
    if (req.method() != "GET" && req.method() != "HEAD") {
      res.setHeader("Allow", "GET, HEAD");
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.setHeader("Cache-Control", "no-store");
      co_await res.send(405, "Method Not Allowed\n");
      co_return;
    }
    const std::string_view path = req.path();
    const StaticAsset* file = nullptr;
    if (path.starts_with(kAssetsPrefix)) {
      file = find(files, path);
      if (file == nullptr) {
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.setHeader("Cache-Control", "no-store");
        co_await res.send(404, "404 page not found\n");
        co_return;
      }
      // Set only after the lookup succeeded, so that a 404 is not cached for a year.
      res.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      // The request path is not looked up here: whatever it is, the index is the answer.
      file = find(files, kIndex);
      res.setHeader("Cache-Control", "no-store");
    }
    // Reached only when files has no index, since a missing asset has returned above.
    if (file == nullptr) {
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      co_await res.send(404, "404 page not found\n");
      co_return;
    }
    // Typed by the file's own path: "/devices/dev-1" has no extension but is answered with HTML.
    res.setHeader("Content-Type", contentTypeOf(file->path));
    co_await res.send(200, std::string(file->bytes));
  };
}

}  // namespace qx::web
