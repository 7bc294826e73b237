#include "internal/platform/web/router.h"

#include <algorithm>

#include "internal/platform/http/target.h"

namespace qx::web {
namespace {

boost::asio::awaitable<void> plainError(http::Response& res, int status, std::string body) {
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  co_await res.send(status, std::move(body));
}

void appendHTMLEscaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// 307 to the clean path, keeping the query; re-encoded so that a decoded
// "\\" or control byte cannot change where the Location points.
boost::asio::awaitable<void> redirect(http::Request& req, http::Response& res, std::string clean) {
  std::string location;
  http::escapePath(clean, location);
  if (!req.rawQuery().empty()) {
    location.push_back('?');
    location.append(req.rawQuery());
  }
  res.setHeader("Location", location);
  std::string body;
  if (req.method() == "GET" || req.method() == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    body = "<a href=\"";
    appendHTMLEscaped(body, location);
    body += "\">Temporary Redirect</a>.\n\n";
  }
  co_await res.send(307, std::move(body));
}

// True when cleanPath would leave p as it is; spares the common request an
// allocation.
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest == ".." || rest.starts_with("./") ||
        rest.starts_with("../"))
      return false;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Segments are rebuilt on a stack; ".." pops, "." and empty ones vanish,
  // and nothing climbs above the root.
  std::string out;
  out.reserve(p.size() + 1);
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    const std::string_view seg = p.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      const auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

void Router::handle(std::string method, std::string path, http::Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

// Not a coroutine itself: a matched route's coroutine is handed back as it
// is, and only the router's own replies make one.
boost::asio::awaitable<void> Router::serve(http::Request& req, http::Response& res) const {
  const std::string_view method = req.method();
  const std::string_view path = req.path();
  if (method != "CONNECT" && !isClean(path)) {
    if (std::string clean = cleanPath(path); clean != path)
      return redirect(req, res, std::move(clean));
  }
  const std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  std::vector<std::string_view> allowed;
  for (const Route& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method || r.method == want) return r.handler(req, res);
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) return plainError(res, 404, "404 page not found\n");
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.setHeader("Allow", allow);
  return plainError(res, 405, "Method Not Allowed\n");
}

}  // namespace qx::web
