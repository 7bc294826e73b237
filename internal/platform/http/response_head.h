// Response heads: the header fields a handler sets, and the one writer of
// status lines and header blocks, used for ordinary answers and for the
// server's own refusals alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::http {

// The header fields of one answer, in one arena; setting a name again
// replaces its earlier values whatever their letter case.
class OutFields {
 public:
  void set(std::string_view name, std::string_view value);
  // The value last set for name; empty when none.
  std::string_view get(std::string_view name) const;
  // Forgets every field, giving back storage an unusual answer grew.
  void clear();
  std::size_t retainedBytes() const;

  template <class Fn>
  void forEach(Fn fn) const {
    const std::string_view a(arena_);
    for (const auto& f : fields_)
      if (f.live) fn(a.substr(f.off, f.nameLen), a.substr(f.off + f.nameLen, f.valueLen));
  }

 private:
  struct Field {
    std::uint32_t off, nameLen, valueLen;
    bool live;
  };
  std::string arena_;
  std::vector<Field> fields_;
};

// The text of the Date header, made again only when the second changes.
class DateCache {
 public:
  // "Tue, 15 Dec 2026 09:32:49 GMT"
  std::string_view now();

 private:
  std::time_t sec_ = -1;
  char text_[64] = {};
};

enum class ConnectionField { None, Close, KeepAlive };

// "HTTP/1.1 404 Not Found\r\n"; a code without a reason phrase gets
// "status code <n>".
void appendStatusLine(std::string& out, int status);

// The head of an ordinary answer into out (cleared first): the status line,
// the handler's fields (those that frame the message are ours and dropped,
// a line break in a value becomes a space), Date unless the handler set one,
// Content-Length when given, the Connection field, and the blank line.
void writeHead(std::string& out, int status, const OutFields& fields, DateCache& date,
               std::optional<std::uint64_t> contentLength, ConnectionField connection);

// The server's own refusal, head and plain-text body ("431 Request Header
// Fields Too Large[: detail]"), into out (cleared first); it always closes the
// connection.
void writeRefusal(std::string& out, int status, std::string_view detail);

}  // namespace qx::http
