# The DLL's link options refuse an export whose name and function disagree on
# the calling convention (32-bit Windows): a plain name of the module
# definition that only a stdcall function (Name@N) could fill, and a
# decorated one that only a cdecl function could. The same function under the
# matching name links, so a refusal is the convention's, not the command's.
#   cmake -DCC=... -DOPTIONS=... -DWORK=dir -P convention_link_test.cmake
foreach(v CC WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "convention_link_test: ${v} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# name; the function's convention and name; the export line; whether the
# link must succeed
set(cases
  "plain_name_stdcall_function|__stdcall|Plain|  Plain|0"
  "plain_name_cdecl_function|__cdecl|Plain|  Plain|1"
  "decorated_name_cdecl_function|__cdecl|Decorated|  _Decorated@4 = Decorated@4|0"
  "decorated_name_stdcall_function|__stdcall|Decorated|  _Decorated@4 = Decorated@4|1")
string(ASCII 59 semicolon)  # kept out of the lists above
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 convention)
  list(GET f 2 function)
  list(GET f 3 export)
  list(GET f 4 must_link)
  file(WRITE "${WORK}/${name}.c" "int ${convention} ${function}(int a) { return a${semicolon} }\n")
  file(WRITE "${WORK}/${name}.def" "LIBRARY ${name}.dll\nEXPORTS\n${export}\n")
  execute_process(
    COMMAND ${CC} -shared -o ${name}.dll ${name}.c ${name}.def ${OPTIONS}
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(must_link AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: the matching convention does not link (${rc}):\n${out}")
    set(failed 1)
  elseif(NOT must_link AND rc EQUAL 0)
    message(SEND_ERROR "${name}: links with the DLL's options (${OPTIONS}), so a convention "
                       "changed under an export would go unseen:\n${out}")
    set(failed 1)
  else()
    message(STATUS "${name}: ${rc} as expected")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "convention_link_test: the DLL's link options let a convention mismatch through")
endif()
