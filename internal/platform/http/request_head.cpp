#include "internal/platform/http/request_head.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "internal/platform/http/text.h"

namespace qx::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {
// What an ordinary request needs; more than this is given back after the
// request that needed it.
constexpr std::size_t kKeepArena = 8 << 10;
constexpr std::size_t kKeepFields = 128;
}  // namespace

void Head::clear() {
  if (arena.capacity() > kKeepArena) std::string().swap(arena);
  arena.clear();
  if (fields.capacity() > kKeepFields) std::vector<FieldSpan>().swap(fields);
  fields.clear();
  headerDone = false;
  hosts = transferEncodings = expects = 0;
}

std::size_t Head::retainedBytes() const {
  return arena.capacity() + fields.capacity() * sizeof(FieldSpan);
}

const Head::FieldSpan* Head::find(std::string_view name) const {
  for (const auto& f : fields)
    if (equalFold(view(f.name), name)) return &f;
  return nullptr;
}

RequestParser::RequestParser(Head& head, BodySink& sink, std::size_t maxHeaderBytes)
    : head_(head), sink_(sink) {
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  body_limit(boost::none);
}

std::size_t RequestParser::feed(const char* data, std::size_t size, error_code& ec) {
  in_ = data;
  inEnd_ = data + size;
  return put(boost::asio::const_buffer(data, size), ec);
}

void RequestParser::on_request_impl(bhttp::verb, BeastView method, BeastView target, int version,
                                    error_code&) {
  head_.method = head_.add({method.data(), method.size()});
  head_.target = head_.add({target.data(), target.size()});
  head_.version = version;
}

// Beast hands a folded value over from a buffer of its own, or, when the
// first line of the value is empty, from the line after the fold; either way
// the value does not follow its name on the same line.
bool RequestParser::folded(BeastView name, BeastView value) const {
  const char* v = value.data();
  if (v < in_ || v + value.size() > inEnd_) return true;
  const char* nameEnd = name.data() + name.size();
  return v > nameEnd &&
         std::memchr(nameEnd, '\n', static_cast<std::size_t>(v - nameEnd)) != nullptr;
}

void RequestParser::on_field_impl(bhttp::field known, BeastView name, BeastView value,
                                  error_code& ec) {
  if (head_.headerDone) return;
  if (folded(name, value)) {
    ec = bhttp::error::bad_value;
    return;
  }
  Head::FieldSpan f;
  f.name = head_.add({name.data(), name.size()});
  f.value = head_.add({value.data(), value.size()});
  head_.fields.push_back(f);
  switch (known) {
    case bhttp::field::host:
      ++head_.hosts;
      break;
    case bhttp::field::transfer_encoding:
      if (head_.transferEncodings++ == 0) head_.transferEncoding = f.value;
      break;
    case bhttp::field::expect:
      if (head_.expects++ == 0) head_.expect = f.value;
      break;
    default:
      break;
  }
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, BeastView, error_code& ec) {
  if (size > sink_.limit - std::min(sink_.limit, sink_.seen)) ec = bhttp::error::body_limit;
}

std::size_t RequestParser::take(BeastView body, error_code& ec) {
  if (body.size() > sink_.limit - std::min(sink_.limit, sink_.seen)) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  sink_.seen += body.size();
  if (sink_.out) sink_.out->append(body.data(), body.size());
  return body.size();
}

Refusal checkRequest(const Head& head, const RequestParser& parser, RequestFrame& frame,
                     std::string& pathBuf) {
  frame = RequestFrame{};
  const std::string_view method = head.view(head.method);
  if (!splitTarget(method, head.view(head.target), frame.target))
    return {400, "invalid request target"};
  if (frame.target.rawPath.find('%') != std::string_view::npos) {
    pathBuf.clear();
    if (!unescapePath(frame.target.rawPath, pathBuf)) return {400, "invalid URL escape"};
    frame.decodedPath = true;
  }
  if (head.hosts > 1) return {400, "too many Host headers"};
  if (head.hosts == 0 && head.version >= 11 && method != "CONNECT")
    return {400, "missing required Host header"};
  // Only a plain "chunked" transfer coding is understood; anything else could
  // make us frame the body differently from a proxy in front of us.
  frame.chunked = parser.chunked();
  if (head.transferEncodings > 0) {
    if (!frame.chunked || head.transferEncodings != 1 ||
        !equalFold(trimSpace(head.view(head.transferEncoding)), "chunked"))
      return {501, "unsupported transfer encoding"};
  }
  frame.isHead = method == "HEAD";
  // An HTTP/1.0 peer that sends a transfer coding is not one whose idea of
  // framing we can rely on for a next request.
  frame.keepAlive = parser.keep_alive() && !(head.version < 11 && head.transferEncodings > 0);
  frame.bodyDone = parser.is_done();
  frame.contentLength = parser.content_length().value_or(0);
  if (head.expects > 0 && head.version >= 11) {
    if (!equalFold(trimSpace(head.view(head.expect)), "100-continue")) return {417, {}};
    frame.expect100 = !frame.bodyDone;
  }
  return {};
}

}  // namespace qx::http
