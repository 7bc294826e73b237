// Errors are values: an empty text means success, any other text is the
// error's code (for example "SESSION_CAPACITY"). Nothing here
// throws across a module boundary; functions that can fail return an Error.
// The type is [[nodiscard]]: a call whose failure is dropped does not
// compile quietly. Where a failure truly does not matter, say so with
// (void) and a comment.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qx {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  explicit Error(std::string_view text) : text_(text) {}
  explicit Error(const char* text) : text_(text) {}

  // True when this value carries an error.
  explicit operator bool() const { return !text_.empty(); }
  // True on success.
  bool ok() const { return text_.empty(); }
  const std::string& text() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace qx
