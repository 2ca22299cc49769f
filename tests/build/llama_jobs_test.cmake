# The job count reaches llama.cpp's build command: the Makefile hands its JOBS to the
# configure step, and the build step of llama-server runs its inner build with
# --parallel and the configured count (its own ninja would otherwise use every core).
#
#   cmake -DSOURCE_DIR=… -DSTAMP_DIR=… -DJOBS=… -P llama_jobs_test.cmake
#
# SOURCE_DIR is the project; STAMP_DIR the scripts of llama-server's steps, empty when it
# is not built (only the Makefile is checked then); JOBS the configured count.
find_program(MAKE make)
if(MAKE)
  # A make above this one (`make test`) must not hand down its variables or job server.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
            ${MAKE} -n -C ${SOURCE_DIR} configure JOBS=2 BUILD_DIR=unused-build-dir
    OUTPUT_VARIABLE dry_run RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT dry_run MATCHES "-DTAVRO_LLAMA_JOBS=2([ \n]|$)")
    message(FATAL_ERROR "`make configure JOBS=2` does not pass -DTAVRO_LLAMA_JOBS=2:\n${dry_run}")
  endif()
endif()

if(STAMP_DIR)
  file(GLOB scripts ${STAMP_DIR}/llama_server-build-*.cmake)
  if(NOT scripts)
    message(FATAL_ERROR "no build step script of llama-server in ${STAMP_DIR}")
  endif()
  foreach(script IN LISTS scripts)
    file(READ ${script} content)
    string(REGEX MATCH "set\\(command \"[^\"]*\"" command "${content}")
    if(NOT command MATCHES ";--build;[^\"]*;--parallel;${JOBS}\"$")
      message(FATAL_ERROR "the build step in ${script} does not run ${JOBS} jobs:\n${command}")
    endif()
  endforeach()
endif()
