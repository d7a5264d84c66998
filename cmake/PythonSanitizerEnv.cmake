# icc_python_sanitizer_env(VAR): in a build under AddressSanitizer, appends to
# VAR the environment that lets python load the library built with it: the
# sanitizer runtimes preloaded, and python's own allocator replaced by malloc
# so that the buffers handed to the library are checked too. Python keeps its
# objects until exit, so leaks are not looked for. Elsewhere VAR is unchanged.
function(icc_python_sanitizer_env var)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=address")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE _ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_env ${${var}} "LD_PRELOAD=${_asan}:${_ubsan}" PYTHONMALLOC=malloc
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  set(${var} "${_env}" PARENT_SCOPE)
endfunction()
