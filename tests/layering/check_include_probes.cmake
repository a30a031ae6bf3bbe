# Runs the include probes of tests/layering/CMakeLists.txt: each row "layer|header|expectation"
# compiles `#include <header>` (syntax only) with the layer's include path.
#   allowed    the probe must compile;
#   forbidden  the compiler must say that it cannot find the header (any other error is a broken
#              probe and fails as well).
cmake_minimum_required(VERSION 3.25)

set(failures 0)
set(checked 0)
foreach(row IN LISTS PROBES)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 layer)
  list(GET fields 1 header)
  list(GET fields 2 expectation)
  if(NOT layer IN_LIST LAYERS)
    continue()
  endif()

  file(READ ${PROBE_DIR}/${layer}.includes dirs)
  set(flags)
  foreach(dir IN LISTS dirs)
    list(APPEND flags -I${dir})
  endforeach()
  string(MAKE_C_IDENTIFIER "${layer}_${header}" name)
  set(source ${PROBE_DIR}/${name}.cpp)
  file(WRITE ${source} "#include <${header}>\n")
  # -fPIC: Qt's headers refuse code that is not position-independent.
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fPIC -fsyntax-only ${flags} ${source}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  math(EXPR checked "${checked} + 1")

  string(REGEX MATCH "No such file or directory|file not found" missing "${output}")
  if(expectation STREQUAL "allowed" AND NOT result EQUAL 0)
    message("FAIL ${layer} may include ${header}, but the probe does not compile:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(expectation STREQUAL "forbidden" AND result EQUAL 0)
    message("FAIL ${layer} must not reach ${header}, and it does")
    math(EXPR failures "${failures} + 1")
  elseif(expectation STREQUAL "forbidden" AND NOT missing)
    message("FAIL ${layer} / ${header}: the probe fails, but not for a missing header:\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message("ok   ${layer} ${expectation} ${header}")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no probe ran: is any layer built?")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${checked} include probes failed")
endif()
