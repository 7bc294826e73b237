# Writes the gzipped man page of PROGRAM from its -h output with help2man:
#   cmake -DPROGRAM=path -DVERSION=v -DSUMMARY=text -DINCLUDE=file.h2m -DOUT=x.1.gz
#         -DHELP2MAN=path -DGZIP=path -P man_page.cmake
# The program runs by its bare name from its own folder put first on PATH,
# so that its usage text names it as a user types it, not by the build path.
# help2man reads standard error too (the hub prints its usage there), and
# the version is given, since no program has a version option.
get_filename_component(dir "${PROGRAM}" DIRECTORY)
get_filename_component(name "${PROGRAM}" NAME)
set(ENV{PATH} "${dir}:$ENV{PATH}")
get_filename_component(plain "${OUT}" NAME_WLE)
get_filename_component(outdir "${OUT}" DIRECTORY)
execute_process(
  COMMAND "${HELP2MAN}" --no-info --help-option=-h --no-discard-stderr
          "--version-string=${VERSION}" "--name=${SUMMARY}" --section=1 "--include=${INCLUDE}"
          "--output=${outdir}/${plain}" "${name}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${name}")
endif()
execute_process(COMMAND "${GZIP}" -9nf "${outdir}/${plain}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${outdir}/${plain}")
endif()
