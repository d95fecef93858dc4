# Proves that a discarded Result fails the build: result_discarded.cpp must
# compile as written (a deliberate `(void)` drop) and must fail, naming the
# ignored value, when a Result with a text error or a typed one is dropped.
# Called by ctest with -DCXX=<compiler> -DSRC=<src folder> -DSNIPPET=<file>.
set(flags -std=c++23 -fsyntax-only -Wall -Wextra -Werror -I${SRC})

execute_process(COMMAND ${CXX} ${flags} ${SNIPPET}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the snippet with a deliberate drop does not build:\n${out}")
endif()

foreach(variant KYV_DROP_TEXT_RESULT KYV_DROP_TYPED_RESULT)
  execute_process(COMMAND ${CXX} ${flags} -D${variant} ${SNIPPET}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${variant}: a discarded Result built without an error")
  endif()
  if(NOT out MATCHES "ignoring returned value of type [^ ]*kyv::Result<")
    message(FATAL_ERROR "${variant}: the build failed for another reason:\n${out}")
  endif()
endforeach()
