/*
 * Holds HTTP answers, one at a time, against an OpenAPI document that load() has parsed into a
 * JSON tree. check() takes off the server's path, picks the path entry, the operation and the
 * response, parses the body and gives it with its schema to a Checker, which walks schema and
 * value together. Problems travel back as text: an empty string means that the value fits, and
 * outside anyOf and oneOf the first problem ends the walk and becomes the Error. An answer that
 * fits adds its operation to the set that checked() returns.
 */
#include "internal/platform/testing/openapi_check.h"

#include <boost/json.hpp>
#include <boost/json/src.hpp>  // header-only: this file is its one home
#include <cctype>
#include <cmath>
#include <vector>

namespace qx::testing {
namespace js = boost::json;

// Defined here, so the header needs no Boost.JSON. The lookups and the Checker keep pointers into
// root, so root must not change while a check runs.
struct OpenApiCheck::Doc {
  js::value root;
  std::string prefix;  // the server's path, "" when none
  // Names in the form operations() builds, such as "GET /things/{id}", so that the two sets can be
  // compared.
  std::set<std::string> checked;
};

namespace {

// The keywords the checker understands; any other in a schema is refused.
// Annotations change nothing a value must be.
constexpr std::string_view kKeywords[] = {
    "type",     "properties", "required",    "additionalProperties",
    "items",    "enum",       "const",       "minimum",
    "maximum",  "$ref",       "oneOf",       "anyOf",
    "format",   "title",      "description", "example",
    "examples", "default",    "deprecated",  "readOnly",
    "writeOnly"};

bool known(std::string_view k) {
  for (std::string_view w : kKeywords) {
    if (w == k) return true;
  }
  return false;
}

// The JSON Schema name of v's type. Both integer kinds of the parser give one name, since the
// schema language does not tell signed from unsigned.
std::string typeOf(const js::value& v) {
  switch (v.kind()) {
    case js::kind::null:
      return "null";
    case js::kind::bool_:
      return "boolean";
    case js::kind::int64:
    case js::kind::uint64:
      return "integer";
    case js::kind::double_: {
      double d = v.get_double();
      // The value counts, not its spelling: 3.0 is an integer, 2.5 a number. isfinite is needed
      // because the floor of an infinity equals itself.
      return std::floor(d) == d && std::isfinite(d) ? "integer" : "number";
    }
    case js::kind::string:
      return "string";
    case js::kind::array:
      return "array";
    case js::kind::object:
      return "object";
  }
  return "?";
}

// An integer is also a number, but not the reverse: 2 passes for "number", while 2.5 fails for
// "integer".
bool hasType(const js::value& v, std::string_view t) {
  std::string actual = typeOf(v);
  return actual == t || (t == "number" && actual == "integer");
}

// Brings the three number kinds to one, so that a limit written as 1 compares with a value of 0.5.
// v must be a number, because the last line reads a double without testing for one. Integers
// beyond 2^53 may be rounded.
double number(const js::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// RFC 3339: 2026-12-18T11:25:54Z, fractions and offsets allowed.
bool dateTime(std::string_view s) {
  // Tests its own bounds, so it may be asked about a position past the end of a short text.
  auto digits = [&s](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  };
  // The length test comes before s[4] and the other direct reads, which it keeps inside the text.
  // 20 is the shortest form: 19 characters up to the seconds and a "Z". A time without a zone has
  // 19 and is refused.
  if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' ||
      !digits(8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2) || s[13] != ':' ||
      !digits(14, 2) || s[16] != ':' || !digits(17, 2)) {
    return false;
  }
  size_t i = 19;
  // The fraction may have any length but needs at least one digit. In "2026-12-18T11:25:54.5Z" i
  // goes from 19 past the point and the 5 to 21, where the "Z" must be the last character.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  // An offset is exactly six characters, such as "+01:00". The length is compared first, so that
  // the reads after it stay in range.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(i + 1, 2) && s[i + 3] == ':' &&
         digits(i + 4, 2);
}

// Made anew for each answer. It holds no state of a walk: place and depth are passed down as
// arguments, so alternatives can be tried one after another without undoing anything.
class Checker {
 public:
  explicit Checker(const js::value& root) : root_(root) {}

  // The first problem of v against schema, at where; empty when none.
  std::string check(const js::value& schema, const js::value& v, const std::string& where,
                    int depth = 0) {
    // Each step into a $ref, member, item or alternative adds one to depth. A $ref that leads back
    // to itself consumes none of the value, so without this limit the recursion would not end.
    if (depth > 64) return where + ": schema nests too deep (a $ref loop?)";
    // A schema may be a plain true or false. This is also how additionalProperties false works:
    // object() passes the false down here like any other schema.
    if (schema.is_bool()) {
      return schema.get_bool() ? "" : where + ": no value is allowed here";
    }
    if (!schema.is_object()) return where + ": the schema is not an object";
    const js::object& s = schema.get_object();
    // Runs before any keyword is applied, so an unknown one is reported even when the value would
    // fail or pass on the others.
    for (const auto& kv : s) {
      if (!known(kv.key())) {
        return where + ": the checker does not know the schema keyword \"" + std::string(kv.key()) +
               "\"";
      }
    }
    // A fitting target does not end the check: keywords beside the $ref are applied as well.
    if (const js::value* ref = s.if_contains("$ref")) {
      const js::value* target = resolve(ref->as_string());
      if (target == nullptr) return where + ": unresolved $ref " + std::string(ref->as_string());
      if (std::string p = check(*target, v, where, depth + 1); !p.empty()) return p;
    }
    if (const js::value* t = s.if_contains("type")) {
      bool ok = false;
      std::string names;
      if (t->is_string()) {
        ok = hasType(v, t->as_string());
        names = t->as_string();
      } else {
        // One fitting name is enough. All the names are still collected, for a message such as
        // "string|null".
        for (const js::value& one : t->as_array()) {
          ok = ok || hasType(v, one.as_string());
          names += (names.empty() ? "" : "|") + std::string(one.as_string());
        }
      }
      if (!ok) return where + ": is " + typeOf(v) + ", the document says " + names;
    }
    if (const js::value* e = s.if_contains("enum")) {
      bool ok = false;
      for (const js::value& one : e->as_array()) ok = ok || one == v;
      if (!ok) return where + ": " + js::serialize(v) + " is not one of " + js::serialize(*e);
    }
    if (const js::value* c = s.if_contains("const"); c != nullptr && *c != v) {
      return where + ": " + js::serialize(v) + " is not " + js::serialize(*c);
    }
    // Limits bind numbers alone. A text or null passes here, and it is up to "type" to refuse it.
    if (const js::value* m = s.if_contains("minimum");
        m != nullptr && v.is_number() && number(v) < number(*m)) {
      return where + ": " + js::serialize(v) + " is below the minimum " + js::serialize(*m);
    }
    if (const js::value* m = s.if_contains("maximum");
        m != nullptr && v.is_number() && number(v) > number(*m)) {
      return where + ": " + js::serialize(v) + " is above the maximum " + js::serialize(*m);
    }
    // Of the formats only date-time is enforced; a value with another format passes this step
    // unexamined.
    if (const js::value* f = s.if_contains("format"); f != nullptr &&
                                                      f->as_string() == "date-time" &&
                                                      v.is_string() && !dateTime(v.get_string())) {
      return where + ": \"" + std::string(v.get_string()) + "\" is not an RFC 3339 time";
    }
    if (v.is_object()) {
      if (std::string p = object(s, v.get_object(), where, depth); !p.empty()) return p;
    }
    if (const js::value* items = s.if_contains("items"); items != nullptr && v.is_array()) {
      const js::array& a = v.get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        // The index becomes part of the place, so a problem in the second element of $.things is
        // reported under $.things[1].
        std::string p = check(*items, a[i], where + "[" + std::to_string(i) + "]", depth + 1);
        if (!p.empty()) return p;
      }
    }
    if (const js::value* any = s.if_contains("anyOf")) {
      // Each alternative may fail for its own reason; the first reason is kept, to give the
      // message something concrete.
      std::string first;
      for (const js::value& one : any->as_array()) {
        std::string p = check(one, v, where, depth + 1);
        if (p.empty()) return "";
        if (first.empty()) first = p;
      }
      return where + ": matches none of anyOf (first: " + first + ")";
    }
    if (const js::value* one = s.if_contains("oneOf")) {
      int matches = 0;
      std::string first;
      // All alternatives are tried, with no early exit, because a second match is a failure too.
      // With the alternatives integer and number, the value 3 matches both and is refused with
      // "matches 2 of oneOf".
      for (const js::value& alt : one->as_array()) {
        std::string p = check(alt, v, where, depth + 1);
        if (p.empty()) ++matches;
        if (!p.empty() && first.empty()) first = p;
      }
      if (matches != 1) {
        return where + ": matches " + std::to_string(matches) + " of oneOf" +
               (first.empty() ? "" : " (first miss: " + first + ")");
      }
    }
    return "";
  }

  // Follows a reference from the root, one object key per segment: "#/components/schemas/Thing"
  // takes three steps. Gives null for a reference outside this document, a missing key or a step
  // into something that is no object. The result points into the document and is not a copy.
  const js::value* resolve(std::string_view ref) const {
    if (!ref.starts_with("#/")) return nullptr;
    const js::value* at = &root_;
    std::string_view rest = ref.substr(2);
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string key(rest.substr(0, slash));
      // After the last segment there is no slash, so rest becomes empty and the loop ends.
      rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
      if (!at->is_object()) return nullptr;
      at = at->get_object().if_contains(key);
      if (at == nullptr) return nullptr;
    }
    return at;
  }

 private:
  // The part of check() for objects: required names first, then each member the value has. A
  // member is checked by its declared schema, or else by additionalProperties; with neither it is
  // accepted.
  std::string object(const js::object& s, const js::object& o, const std::string& where,
                     int depth) {
    const js::value* props = s.if_contains("properties");
    if (const js::value* req = s.if_contains("required")) {
      for (const js::value& name : req->as_array()) {
        if (!o.contains(name.as_string())) {
          return where + ": the required member \"" + std::string(name.as_string()) +
                 "\" is missing";
        }
      }
    }
    const js::value* extra = s.if_contains("additionalProperties");
    for (const auto& kv : o) {
      const std::string at = where + "." + std::string(kv.key());
      const js::value* p = props != nullptr ? props->get_object().if_contains(kv.key()) : nullptr;
      if (p != nullptr) {
        if (std::string problem = check(*p, kv.value(), at, depth + 1); !problem.empty()) {
          return problem;
        }
      } else if (extra != nullptr) {
        if (std::string problem = check(*extra, kv.value(), at, depth + 1); !problem.empty()) {
          // For a false schema, check() would say only that no value is allowed; this text tells
          // the reader that the member is undeclared.
          return extra->is_bool() ? at + ": a member the document does not declare" : problem;
        }
      }
    }
    return "";
  }

  // A reference, so the document must outlive the Checker.
  const js::value& root_;
};

// Whether a concrete path fits a template: "{name}" takes one segment.
bool fits(std::string_view tmpl, std::string_view path) {
  while (!tmpl.empty() && !path.empty()) {
    // Each piece keeps its leading slash, so the search starts at 1 to find the next one.
    // "/things/{id}" splits into "/things" and "/{id}".
    size_t ts = tmpl.find('/', 1), ps = path.find('/', 1);
    std::string_view t = tmpl.substr(0, ts), p = path.substr(0, ps);
    bool param = t.size() > 2 && t[1] == '{' && t.back() == '}';
    // A parameter needs at least one character after the slash, so "/things/" does not fit
    // "/things/{id}".
    if (param ? p.size() < 2 : t != p) return false;
    tmpl = ts == std::string_view::npos ? "" : tmpl.substr(ts);
    path = ps == std::string_view::npos ? "" : path.substr(ps);
  }
  // Both must run out together; a path with a segment more or less than the template does not fit.
  return tmpl.empty() && path.empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "patch", "head"};

}  // namespace

// Must stand where Doc is complete, because destroying doc_ deletes a Doc.
OpenApiCheck::~OpenApiCheck() = default;

// out is set only on success; on an Error it keeps what it held.
Error OpenApiCheck::load(std::string_view document, std::unique_ptr<OpenApiCheck>& out) {
  auto doc = std::make_unique<Doc>();
  boost::system::error_code ec;
  doc->root = js::parse(document, ec);
  if (ec) return Error("the document is no JSON: " + ec.message());
  if (!doc->root.is_object() || !doc->root.get_object().contains("paths")) {
    return Error("the document has no paths");
  }
  if (const js::value* servers = doc->root.get_object().if_contains("servers");
      servers != nullptr && servers->is_array() && !servers->get_array().empty()) {
    const js::value* url = servers->get_array()[0].get_object().if_contains("url");
    // A full URL with scheme and host leaves the prefix empty. A closing slash is dropped because
    // path keys bring their own: "/api/v1/" becomes "/api/v1", and "/" becomes "".
    if (url != nullptr && url->is_string() && url->get_string().starts_with("/")) {
      doc->prefix = url->get_string();
      if (doc->prefix.ends_with('/')) doc->prefix.pop_back();
    }
  }
  // The constructor is private, which rules out make_unique here.
  out.reset(new OpenApiCheck());
  out->doc_ = std::move(doc);
  return Error();
}

std::set<std::string> OpenApiCheck::operations() const {
  std::set<std::string> out;
  for (const auto& path : doc_->root.at("paths").get_object()) {
    for (const auto& op : path.value().get_object()) {
      // A path entry can hold keys that are no methods, such as "parameters"; this list keeps them
      // out.
      for (std::string_view m : kMethods) {
        if (op.key() == m) out.insert(upper(m) + " " + std::string(path.key()));
      }
    }
  }
  return out;
}

std::set<std::string> OpenApiCheck::checked() const { return doc_->checked; }

Error OpenApiCheck::check(std::string_view method, std::string_view path, int status,
                          std::string_view body) {
  if (!path.starts_with(doc_->prefix)) {
    return Error(std::string(path) + ": not under the server's path " + doc_->prefix);
  }
  std::string_view below = path.substr(doc_->prefix.size());
  const js::object& paths = doc_->root.at("paths").get_object();
  // A literal segment wins over a parameter ("/codes/new" before "/codes/{id}").
  const js::object* item = nullptr;
  std::string tmpl;
  for (const auto& p : paths) {
    if (p.key() == below) {
      item = &p.value().get_object();
      tmpl = p.key();
      break;
    }
    // The first fitting template is kept, but the loop goes on, since an exact key further down
    // still replaces it.
    if (item == nullptr && fits(p.key(), below)) {
      item = &p.value().get_object();
      tmpl = p.key();
    }
  }
  if (item == nullptr) return Error(std::string(path) + ": no path of the document fits");
  const js::value* op = item->if_contains(lower(method));
  if (op == nullptr) {
    return Error(std::string(method) + " " + tmpl + ": the document has no such operation");
  }
  // Uses the template, not the concrete path, so that answers for different ids count as one
  // operation.
  const std::string name = upper(method) + " " + tmpl;
  const js::object& responses = op->at("responses").get_object();
  const std::string code = std::to_string(status);
  const js::value* response = responses.if_contains(code);
  // For 404 this looks up "4XX".
  if (response == nullptr) response = responses.if_contains(code.substr(0, 1) + "XX");
  if (response == nullptr) response = responses.if_contains("default");
  if (response == nullptr) {
    return Error(name + ": the document declares no " + code + " answer");
  }
  Checker checker(doc_->root);
  if (const js::value* ref = response->get_object().if_contains("$ref")) {
    response = checker.resolve(ref->as_string());
    if (response == nullptr) return Error(name + ": unresolved response $ref");
  }
  const js::value* content = response->get_object().if_contains("content");
  // With no body there is nothing to parse, so the answer fits exactly when no content is
  // declared.
  if (body.empty()) {
    if (content != nullptr) return Error(name + " " + code + ": an empty body, a content declared");
    doc_->checked.insert(name);
    return Error();
  }
  const js::value* media =
      content == nullptr ? nullptr : content->get_object().if_contains("application/json");
  if (media == nullptr) return Error(name + " " + code + ": a body, but no JSON content declared");
  boost::system::error_code ec;
  js::value v = js::parse(body, ec);
  if (ec) return Error(name + " " + code + ": the body is no JSON: " + ec.message());
  const js::value* schema = media->get_object().if_contains("schema");
  if (schema == nullptr) return Error(name + " " + code + ": no schema declared");
  if (std::string problem = checker.check(*schema, v, "$"); !problem.empty()) {
    return Error(name + " " + code + ": " + problem);
  }
  // Reached only when every step before it passed; a failed answer leaves the set as it was.
  doc_->checked.insert(name);
  return Error();
}

}  // namespace qx::testing
