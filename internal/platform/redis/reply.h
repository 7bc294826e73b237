// One Redis reply as a plain value, copied out of the protocol library's
// reply objects so that nothing of that library leaks past this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx::redis {

struct Reply {
  enum class Type { Nil, String, Status, Error, Integer, Array };

  Type type = Type::Nil;
  std::string str;  // String, Status and Error
  int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  bool isError() const { return type == Type::Error; }
  bool isNil() const { return type == Type::Nil; }
};

}  // namespace qx::redis
