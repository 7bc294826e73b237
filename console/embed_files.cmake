# Writes every file under DIR into a C++ source as byte arrays, with the
# function FUNCTION (in the qx::console namespace) listing them by path
# ("/index.html", "/assets/app-<digest>.js"), so the program carries them.
#   cmake -DDIR=out -DOUT=console_assets.cpp -DFUNCTION=consoleAssets -P embed_files.cmake
file(GLOB_RECURSE _files RELATIVE "${DIR}" "${DIR}/*")
list(SORT _files)
set(_arrays "")
set(_list "")
set(_i 0)
foreach(_f ${_files})
  file(READ "${DIR}/${_f}" _hex HEX)
  string(LENGTH "${_hex}" _n)
  math(EXPR _bytes "${_n} / 2")
  # Every byte as an escape, so no byte can end the literal or join the next.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _hex "${_hex}")
  string(APPEND _arrays "constexpr char k${_i}[] = \"${_hex}\";\n")
  string(APPEND _list "      {\"/${_f}\", std::string_view(k${_i}, ${_bytes})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the console's build; do not edit.\n"
  "#include \"console/console_assets.h\"\n\nnamespace qx::console {\nnamespace {\n"
  "// NOLINTBEGIN\n${_arrays}// NOLINTEND\n}  // namespace\n\n"
  "std::span<const web::StaticAsset> ${FUNCTION}() {\n"
  "  static constexpr web::StaticAsset kFiles[] = {\n${_list}  };\n  return kFiles;\n}\n\n"
  "}  // namespace qx::console\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
