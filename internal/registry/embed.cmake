# Writes a schema file into a C++ header as one raw string constant, so the
# program carries its schema and a database can be made anywhere.
#   cmake -DIN=schema.sql -DOUT=schema_sql.h [-DNAME=kSchemaSQL] -P embed.cmake
if(NOT NAME)
  set(NAME kSchemaSQL)
endif()
file(READ "${IN}" _sql)
string(FIND "${_sql}" ")quorix_schema\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "schema text contains the raw string delimiter")
endif()
get_filename_component(_in_name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${_in_name}; do not edit.\n#pragma once\n#include <string_view>\n"
  "namespace qx::registry {\ninline constexpr std::string_view ${NAME} = R\"quorix_schema(${_sql})quorix_schema\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
