# Reads iccheci.exports and writes the files that give the library its exact
# exported interface:
#   iccheci.def        links the DLL under the names it exports
#   iccheci-import.def builds the import library that maps calls to those names
#   iccheci.map        Linux version script: the documented functions only
#
# The names depend on the target. 32-bit Windows (x86): a stdcall function is
# exported under its decorated name, _Name@N with N four times the number of
# arguments, a cdecl one under its plain name. 64-bit Windows (x64) has a
# single calling convention and no decoration: every function is exported
# under its plain name. Linux: plain names.

# The lines of the list that name a function: "name convention count".
function(icc_read_exports file out_var)
  file(STRINGS "${file}" lines REGEX "^[A-Za-z]")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# The machine whose names the current build exports: x86, x64 or elf.
function(icc_export_machine out_var)
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(${out_var} x64 PARENT_SCOPE)
  elseif(WIN32)
    set(${out_var} x86 PARENT_SCOPE)
  else()
    set(${out_var} elf PARENT_SCOPE)
  endif()
endfunction()

# Splits one line of the list into name, convention and count, and gives the
# name the function is exported by on the machine (x86, x64 or elf).
function(icc_parse_export line machine name_var conv_var argc_var exported_var)
  string(REGEX MATCHALL "[^ \t]+" f "${line}")
  list(LENGTH f n)
  if(NOT n EQUAL 3)
    message(FATAL_ERROR "iccheci.exports: not 'name convention count': ${line}")
  endif()
  list(GET f 0 name)
  list(GET f 1 conv)
  list(GET f 2 argc)
  if(NOT conv MATCHES "^(stdcall|cdecl)$" OR NOT argc MATCHES "^[0-9]+$")
    message(FATAL_ERROR "iccheci.exports: bad line: ${line}")
  endif()
  if(NOT machine MATCHES "^(x86|x64|elf)$")
    message(FATAL_ERROR "icc_parse_export: machine must be x86, x64 or elf, not ${machine}")
  endif()
  set(exported "${name}")
  if(machine STREQUAL "x86" AND conv STREQUAL "stdcall")
    math(EXPR bytes "${argc} * 4")
    set(exported "_${name}@${bytes}")
  endif()
  set(${name_var} "${name}" PARENT_SCOPE)
  set(${conv_var} "${conv}" PARENT_SCOPE)
  set(${argc_var} "${argc}" PARENT_SCOPE)
  set(${exported_var} "${exported}" PARENT_SCOPE)
endfunction()

# The names the DLL exports, one per line, for a module-definition file that
# a linker reads as MSVC's does (lld-link /def:, lib /def:).
function(icc_msvc_def_text exports_file machine out_var)
  icc_read_exports("${exports_file}" lines)
  set(def "LIBRARY iccheci.dll\nEXPORTS\n")
  foreach(line IN LISTS lines)
    icc_parse_export("${line}" ${machine} name conv argc exported)
    string(APPEND def "  ${exported}\n")
  endforeach()
  set(${out_var} "${def}" PARENT_SCOPE)
endfunction()

function(icc_write_export_files exports_file out_dir)
  icc_export_machine(machine)
  icc_read_exports("${exports_file}" lines)
  set(def "LIBRARY iccheci.dll\nEXPORTS\n")
  set(imp "LIBRARY iccheci.dll\nEXPORTS\n")
  set(map "{\n  global:\n")
  foreach(line IN LISTS lines)
    icc_parse_export("${line}" ${machine} name conv argc exported)
    if(machine STREQUAL "x86" AND conv STREQUAL "stdcall")
      # GNU ld and dlltool see the symbol as Name@N (the leading underscore
      # of x86 symbols is implied).
      string(REGEX REPLACE "^_" "" symbol "${exported}")
      string(APPEND def "  ${exported} = ${symbol}\n")
      string(APPEND imp "  ${symbol} == ${exported}\n")
    else()
      string(APPEND def "  ${exported}\n")
      string(APPEND imp "  ${exported}\n")
    endif()
    string(APPEND map "    ${name};\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  file(WRITE "${out_dir}/iccheci.def" "${def}")
  file(WRITE "${out_dir}/iccheci-import.def" "${imp}")
  file(WRITE "${out_dir}/iccheci.map" "${map}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${exports_file}")
endfunction()
