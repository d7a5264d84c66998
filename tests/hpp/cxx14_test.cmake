# iccheci.hpp compiled as C++14 (and C++11): the compiler stops with the
# header's own message, "iccheci.hpp needs C++17", and with no other error
# (none about std::optional or the like). As C++17 the same file compiles.
# -D: CXX (the compiler), INCLUDE (include/), GENERATED (the generated
# iccheci_version.h's directory), WORK (a directory of its own)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/host.cpp" "#include <iccheci.hpp>\nint main() { return 0; }\n")
foreach(std c++14 c++11 c++17)
  execute_process(COMMAND "${CXX}" -std=${std} -fsyntax-only -I${INCLUDE} -I${GENERATED}
                          "${WORK}/host.cpp"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(std STREQUAL "c++17")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "iccheci.hpp does not compile as C++17:\n${out}${err}")
    endif()
    continue()
  endif()
  if(rc EQUAL 0)
    message(FATAL_ERROR "-std=${std}: iccheci.hpp compiled, without its message")
  endif()
  string(FIND "${err}" "iccheci.hpp needs C++17" at)
  string(REGEX MATCHALL "error:" errors "${err}")
  list(LENGTH errors count)
  if(at LESS 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "-std=${std}: not the one message \"iccheci.hpp needs C++17\" "
                        "(${count} errors):\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "iccheci.hpp below C++17: one error, its own")
