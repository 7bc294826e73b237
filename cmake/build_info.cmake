# Writes build_info.h with the version and commit of the source tree, run on
# every build so that a binary names the commit it was built from even when
# the tree was not configured again since. The header is rewritten only when
# its text changes, so an unchanged commit rebuilds nothing.
#   cmake -DSOURCE_DIR=... -DOUT=.../build_info.h -P build_info.cmake
set(_version "dev")
set(_commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _out)
    set(_commit "${_out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _out)
    set(_version "${_out}")
  endif()
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time; do not edit.\n#pragma once\n"
  "#define QX_VERSION \"${_version}\"\n#define QX_COMMIT \"${_commit}\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
