/*
 * Builds response heads in a string the caller owns, from a handler's fields for ordinary answers
 * and with a short text body for refusals. OutFields packs names and values into one string and
 * finds them by offset; a replaced field is only marked dead and keeps its bytes until clear().
 * writeHead walks the live fields, drops those that would frame the message, and adds its own
 * date, length and connection lines. Both writers empty the buffer first, so it can be reused but
 * loses what it held.
 */
#include "internal/platform/http/response_head.h"

#include <chrono>
#include <cstdio>

#include "internal/platform/http/status.h"
#include "internal/platform/http/text.h"

namespace qx::http {

namespace {
// Storage above these sizes is given back after the answer that needed it.
constexpr std::size_t kKeepArena = 4 << 10;
// Counted in entries, not bytes: at 16 bytes a Field this is 1 KiB.
constexpr std::size_t kKeepFields = 64;
}  // namespace

void OutFields::set(std::string_view name, std::string_view value) {
  for (auto& f : fields_)
    if (f.live && equalFold(std::string_view(arena_).substr(f.off, f.nameLen), name))
      f.live = false;
  // The offset must be taken before the appends, since it marks where the name will start. Setting
  // "X-Twice" to "first" and then "x-twice" to "second" leaves a dead entry at 0 and a live one at
  // 12, after 7 + 5 bytes.
  Field f{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(name.size()),
          static_cast<std::uint32_t>(value.size()), true};
  arena_.append(name);
  arena_.append(value);
  fields_.push_back(f);
}

// The view points into arena_, so it must not be used after a later set() or clear(). A field set
// to an empty value gives the same result as a missing one.
std::string_view OutFields::get(std::string_view name) const {
  const std::string_view a(arena_);
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->live && equalFold(a.substr(it->off, it->nameLen), name))
      return a.substr(it->off + it->nameLen, it->valueLen);
  }
  return {};
}

void OutFields::clear() {
  // Swapping with a temporary frees the buffer, which clear() alone would normally keep.
  if (arena_.capacity() > kKeepArena) std::string().swap(arena_);
  arena_.clear();
  if (fields_.capacity() > kKeepFields) std::vector<Field>().swap(fields_);
  fields_.clear();
}

std::size_t OutFields::retainedBytes() const {
  return arena_.capacity() + fields_.capacity() * sizeof(Field);
}

// The view shows the cache's own buffer, which a later call may overwrite.
std::string_view DateCache::now() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Comparing for inequality also renews the text when the clock is set back.
  if (t != sec_) {
    sec_ = t;
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The header needs English names whatever the locale, which strftime would follow.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text_, sizeof text_, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
  }
  return std::string_view(text_, 29);
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendInt(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  const std::string_view reason = statusText(status);
  if (!reason.empty()) {
    out.append(reason);
  } else {
    out.append("status code ");
    appendInt(out, static_cast<std::uint64_t>(status));
  }
  out.append("\r\n");
}

void writeHead(std::string& out, int status, const OutFields& fields, DateCache& date,
               std::optional<std::uint64_t> contentLength, ConnectionField connection) {
  out.clear();
  appendStatusLine(out, status);
  bool haveDate = false;
  fields.forEach([&](std::string_view name, std::string_view value) {
    // Framing is ours to decide.
    if (!isToken(name) || equalFold(name, "Content-Length") ||
        equalFold(name, "Transfer-Encoding") || equalFold(name, "Connection"))
      return;
    haveDate = haveDate || equalFold(name, "Date");
    out.append(name);
    out.append(": ");
    // Only the value is scrubbed, from here on; the line ends already written before it must stay.
    const std::size_t at = out.size();
    out.append(value);
    // A line break in a value would let it forge further headers.
    for (std::size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    out.append("\r\n");
  });
  if (!haveDate) {
    out.append("Date: ");
    out.append(date.now());
    out.append("\r\n");
  }
  // A length of 0 is written out, while nullopt leaves the field away, as for a 204.
  if (contentLength) {
    out.append("Content-Length: ");
    appendInt(out, *contentLength);
    out.append("\r\n");
  }
  if (connection == ConnectionField::Close) {
    out.append("Connection: close\r\n");
  } else if (connection == ConnectionField::KeepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

void writeRefusal(std::string& out, int status, std::string_view detail) {
  const std::string_view reason = statusText(status);
  // The 4 covers a three-digit status and a space, so the sum must match the appends below. For
  // 400 with "invalid URL escape" it is 4 + 11 + 2 + 18 = 35.
  std::size_t bodyLen = 4 + reason.size() + (detail.empty() ? 0 : 2 + detail.size());
  out.clear();
  appendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  appendInt(out, bodyLen);
  out.append("\r\nConnection: close\r\n\r\n");
  appendInt(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  out.append(reason);
  if (!detail.empty()) {
    out.append(": ");
    out.append(detail);
  }
}

}  // namespace qx::http
