#include "internal/platform/json/json.h"
#include "internal/platform/json/reader.h"

namespace qx::json {
namespace {

// Scanner states; sub_ refines some of them.
enum State : int {
  kValue,        // a value must start here
  kArrayFirst,   // just after '[': a value or ']'
  kObjectFirst,  // just after '{': a key or '}'
  kKey,          // just after ',' in an object: a key
  kColon,        // just after a key: ':'
  kAfter,        // just after a value inside a container: ',' or the closer
  kString,       // inside a value string; sub_ is the escape state
  kKeyString,    // inside a key string; sub_ is the escape state
  kLiteral,      // inside true/false/null; sub_ = literal * 8 + bytes matched
  kNumber,       // inside a number; sub_ is a NumberState
};

// Escape states inside strings.
enum : int { kPlain = 0, kBackslash = 1, kHex1 = 2 /* .. kHex1 + 3 */ };

enum NumberState : int { kMinus, kZero, kInt, kDot, kFrac, kE, kESign, kExp };

constexpr const char* kLiterals[] = {"true", "false", "null"};
constexpr int kLiteralLength[] = {4, 5, 4};

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A number may stop (the value is complete) in these states.
bool numberCanEnd(int s) { return s == kZero || s == kInt || s == kFrac || s == kExp; }

}  // namespace

FirstValueScanner::Status FirstValueScanner::feed(std::string_view bytes) {
  if (status_ != Status::NeedMore) return status_;
  auto invalid = [this] { return status_ = Status::Invalid; };
  const std::size_t base = offset_;
  offset_ += bytes.size();
  // A value has just ended at absolute offset `at` (exclusive).
  auto ended = [this](std::size_t at) {
    if (stack_.empty()) {
      end_ = at;
      status_ = Status::Complete;
      return true;
    }
    state_ = kAfter;
    return false;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (state_) {
      case kString:
      case kKeyString: {
        if (sub_ == kPlain) {
          // Run over the plain bytes of the string in one go.
          while (i < bytes.size() && bytes[i] != '"' && bytes[i] != '\\' &&
                 static_cast<unsigned char>(bytes[i]) >= 0x20) {
            ++i;
          }
          if (i == bytes.size()) return status_;
          const char d = bytes[i];
          if (d == '\\') {
            sub_ = kBackslash;
          } else if (d == '"') {
            if (state_ == kKeyString) {
              state_ = kColon;
            } else if (ended(base + i + 1)) {
              return status_;
            }
          } else {
            return invalid();  // raw control byte
          }
        } else if (sub_ == kBackslash) {
          if (c == 'u') {
            sub_ = kHex1;
          } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                     c == 'r' || c == 't') {
            sub_ = kPlain;
          } else {
            return invalid();
          }
        } else {
          if (!isHex(c)) return invalid();
          sub_ = sub_ == kHex1 + 3 ? kPlain : sub_ + 1;
        }
        break;
      }
      case kLiteral: {
        const int lit = sub_ / 8;
        const int pos = sub_ % 8;
        if (c != kLiterals[lit][pos]) return invalid();
        if (pos + 1 == kLiteralLength[lit]) {
          if (ended(base + i + 1)) return status_;
        } else {
          ++sub_;
        }
        break;
      }
      case kNumber: {
        int s = sub_;
        bool takes = true;
        switch (s) {
          case kMinus:
            s = c == '0' ? kZero : isDigit(c) ? kInt : -1;
            break;
          case kZero:
          case kInt:
            if (s == kInt && isDigit(c)) break;
            if (c == '.') s = kDot;
            else if (c == 'e' || c == 'E') s = kE;
            else takes = false;
            break;
          case kDot:
            s = isDigit(c) ? kFrac : -1;
            break;
          case kFrac:
            if (isDigit(c)) break;
            if (c == 'e' || c == 'E') s = kE;
            else takes = false;
            break;
          case kE:
            s = c == '+' || c == '-' ? kESign : isDigit(c) ? kExp : -1;
            break;
          case kESign:
            s = isDigit(c) ? kExp : -1;
            break;
          case kExp:
            takes = isDigit(c);
            break;
        }
        if (s < 0) return invalid();
        if (takes) {
          sub_ = s;
          break;
        }
        // The number ended just before c; c belongs to what follows.
        if (ended(base + i)) return status_;
        --i;
        break;
      }
      case kColon:
        if (isSpace(c)) break;
        if (c != ':') return invalid();
        state_ = kValue;
        break;
      case kObjectFirst:
      case kKey:
        if (isSpace(c)) break;
        if (c == '}' && state_ == kObjectFirst) {
          stack_.pop_back();
          if (ended(base + i + 1)) return status_;
          break;
        }
        if (c != '"') return invalid();
        state_ = kKeyString;
        sub_ = kPlain;
        break;
      case kAfter:
        if (isSpace(c)) break;
        if (c == ',') {
          state_ = stack_.back() == '{' ? kKey : kValue;
          break;
        }
        if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
          stack_.pop_back();
          if (ended(base + i + 1)) return status_;
          break;
        }
        return invalid();
      case kArrayFirst:
        if (c == ']') {
          stack_.pop_back();
          if (ended(base + i + 1)) return status_;
          break;
        }
        [[fallthrough]];
      case kValue:
        if (isSpace(c)) break;
        switch (c) {
          case '{':
          case '[':
            if (stack_.size() >= static_cast<std::size_t>(detail::kMaxDepth)) return invalid();
            stack_ += c;
            state_ = c == '{' ? kObjectFirst : kArrayFirst;
            break;
          case '"':
            state_ = kString;
            sub_ = kPlain;
            break;
          case 't':
          case 'f':
          case 'n':
            state_ = kLiteral;
            sub_ = (c == 't' ? 0 : c == 'f' ? 1 : 2) * 8 + 1;
            break;
          default:
            if (c != '-' && !isDigit(c)) return invalid();
            state_ = kNumber;
            sub_ = c == '-' ? kMinus : c == '0' ? kZero : kInt;
        }
        break;
    }
  }
  return status_;
}

FirstValueScanner::Status FirstValueScanner::finish() {
  if (status_ != Status::NeedMore) return status_;
  // Only a top-level number waits for the end of the stream to be complete.
  if (state_ == kNumber && stack_.empty() && numberCanEnd(sub_)) {
    end_ = offset_;
    return status_ = Status::Complete;
  }
  return status_ = Status::Invalid;
}

}  // namespace qx::json
