# `cmake --install` of a build tree into a fresh prefix (with a blank in its
# path): kyv in bin/ and the user unit in share/systemd/user/, naming the
# binary under that prefix, and nothing else (no test binaries, no link that
# would enable the unit).
#
# Usage: cmake -DBUILD=<build folder> -DWORK=<scratch folder> -P install_layout.cmake
set(prefix "${WORK}/pre fix")
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}): ${out}${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
if(NOT installed STREQUAL "bin/kyv;share/systemd/user/kyv.service")
  message(FATAL_ERROR "installed: ${installed}")
endif()
execute_process(COMMAND test -x "${prefix}/bin/kyv" RESULT_VARIABLE not_executable)
if(not_executable)
  message(FATAL_ERROR "bin/kyv is not executable")
endif()

file(STRINGS "${prefix}/share/systemd/user/kyv.service" exec_start REGEX "^ExecStart=")
if(NOT exec_start STREQUAL "ExecStart=\"${prefix}/bin/kyv\"")
  message(FATAL_ERROR "the unit starts ${exec_start}, not ${prefix}/bin/kyv")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "installed: ${installed}")
