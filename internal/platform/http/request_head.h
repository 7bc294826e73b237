// The head of one request: Beast's parser fills a compact copy of the request
// line and fields, and the checks the parser leaves to us decide whether the
// request is served and how its body is framed. Kept apart from the
// connection so that the rules can be tested from tables, without sockets.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/target.h"

namespace qx::http {

// The request line and header fields of one request, copied into one arena
// that keeps a small capacity from request to request.
struct Head {
  struct Span {
    std::uint32_t off = 0, len = 0;
  };
  struct FieldSpan {
    Span name, value;
  };
  std::string arena;
  Span method, target;
  int version = 11;
  std::vector<FieldSpan> fields;
  bool headerDone = false;  // later fields are trailers and are dropped
  // The fields the server itself looks at, noted while parsing: how often
  // each came and the value of its first occurrence.
  int hosts = 0, transferEncodings = 0, expects = 0;
  Span transferEncoding, expect;

  // Forgets the request. Storage grown by an unusual request (thousands of
  // fields, a huge header) is given back, so that an idle connection holds
  // only what an ordinary request needs.
  void clear();
  // Bytes of storage this head holds.
  std::size_t retainedBytes() const;

  Span add(std::string_view s) {
    Span sp{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(s.size())};
    arena.append(s);
    return sp;
  }
  std::string_view view(Span s) const { return std::string_view(arena).substr(s.off, s.len); }
  // First value of a field, or nullptr.
  const FieldSpan* find(std::string_view name) const;
};

// Where body bytes go: into a string up to a limit, or counted and dropped.
struct BodySink {
  std::string* out = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t seen = 0;
};

// Beast's parser with callbacks that fill Head and BodySink. A body that
// would pass the sink's limit fails the parse with body_limit; a folded
// header line (obsolete line folding) fails it with bad_value, since a proxy
// in front of us may read such a line differently.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Head& head, BodySink& sink, std::size_t maxHeaderBytes);

  // Feeds bytes; returns how many were consumed.
  std::size_t feed(const char* data, std::size_t size, boost::system::error_code& ec);

 private:
  using BeastView = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, BeastView method, BeastView target, int version,
                       boost::system::error_code&) override;
  void on_response_impl(int, BeastView, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field known, BeastView name, BeastView value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override { head_.headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(BeastView body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t size, BeastView, boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, BeastView body,
                                 boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(BeastView body, boost::system::error_code& ec);
  bool folded(BeastView name, BeastView value) const;

  Head& head_;
  BodySink& sink_;
  // The bytes of the current feed(): a field value that lies outside them,
  // or is separated from its name by a line end, was folded.
  const char* in_ = nullptr;
  const char* inEnd_ = nullptr;
};

// How a request that passed the checks is framed and answered.
struct RequestFrame {
  TargetParts target;
  bool decodedPath = false;  // the path is in the caller's path buffer
  bool isHead = false;
  bool keepAlive = true;
  bool chunked = false;
  bool bodyDone = true;  // no body, or all of it was already parsed
  bool expect100 = false;
  std::uint64_t contentLength = 0;
};

// A refusal: a status other than 0 and an optional detail for its text.
struct Refusal {
  int status = 0;
  std::string_view detail;
  explicit operator bool() const { return status != 0; }
};

// Checks what the parser leaves to us once the head is complete and fills
// frame; a path with escapes is decoded into pathBuf.
[[nodiscard]] Refusal checkRequest(const Head& head, const RequestParser& parser,
                                   RequestFrame& frame, std::string& pathBuf);

}  // namespace qx::http
