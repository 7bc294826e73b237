# Builds the .deb packages of a built tree into a folder of their own,
# leaving only the packages there:
#   cmake -DBUILD=build -DOUT=build/packages -P packaging/build_packages.cmake
# Used by "./dev package" and by the package tests (into a folder of theirs,
# so that the two never write over each other).
find_program(CPACK cpack)
if(NOT CPACK)
  message(FATAL_ERROR "cpack is not on PATH (Debian package cmake)")
endif()
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${BUILD}/CPackConfig.cmake" -B "${OUT}"
  RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${OUT}/_CPack_Packages")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (status ${rc})")
endif()
file(GLOB debs "${OUT}/*.deb")
list(LENGTH debs n)
if(n EQUAL 0)
  message(FATAL_ERROR "cpack made no package in ${OUT}")
endif()
