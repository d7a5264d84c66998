# cmake -DBUILD_DIR=<build tree> -DPREFIX=<empty place> -DPLATFORM=linux|windows
#       -DVERSION=<x.y.z> [-DTOOLS=<tool file names, comma-separated>] [-DOBJDUMP=<objdump>]
#       [-DMACHINE=x86|x64] -P install_tree.cmake
#
# Installs the build into PREFIX with `cmake --install` and checks the tree:
# every file a consumer relies on, the Windows DLL and tools built for MACHINE
# (32-bit x86 or 64-bit x64), the Linux library's SONAME and links, the
# installed Linux tools running from the prefix, and no path of the build or
# source tree written into the installed package files (the tree must work
# wherever it is put).
foreach(v BUILD_DIR PREFIX PLATFORM VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install_tree.cmake: -D${v}=... is required")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(expected
  include/iccheci.h
  include/iccheci.hpp
  lib/cmake/iccheci/iccheci-config.cmake
  lib/cmake/iccheci/iccheci-config-version.cmake
  lib/pkgconfig/iccheci.pc
  share/doc/iccheci/LICENSE
  share/doc/iccheci/CHANGELOG.md)
if(PLATFORM STREQUAL "windows")
  list(APPEND expected bin/iccheci.dll lib/libiccheci.dll.a lib/iccheci.lib lib/iccheci.def)
else()
  list(APPEND expected lib/libiccheci.so.${VERSION} lib/libiccheci.so.${major}
                       lib/libiccheci.so lib/libiccheci.a)
endif()
string(REPLACE "," ";" TOOLS "${TOOLS}")
foreach(tool IN LISTS TOOLS)
  list(APPEND expected bin/${tool})
  if(PLATFORM STREQUAL "linux")
    list(APPEND expected share/man/man1/${tool}.1)  # made by help2man
  endif()
endforeach()

set(missing "")
foreach(f IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${f}")
    list(APPEND missing "${f}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "missing from the installed tree:\n  ${missing}")
endif()

if(PLATFORM STREQUAL "windows" AND MACHINE)
  # One bitness in the whole tree: the host takes the DLL that matches its own.
  if(MACHINE STREQUAL "x64")
    set(format pei-x86-64)
  else()
    set(format pei-i386)
  endif()
  foreach(f bin/iccheci.dll ${TOOLS})
    if(NOT f MATCHES "^bin/")
      set(f bin/${f})
    endif()
    execute_process(COMMAND "${OBJDUMP}" -f "${PREFIX}/${f}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT dump MATCHES "file format ([^ \n]+)")
      message(FATAL_ERROR "${OBJDUMP} -f cannot read ${f}")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL format)
      message(FATAL_ERROR "${f} is ${CMAKE_MATCH_1}, not ${format} as a ${MACHINE} build must be")
    endif()
  endforeach()
endif()

if(PLATFORM STREQUAL "linux")
  foreach(link libiccheci.so libiccheci.so.${major})
    if(NOT IS_SYMLINK "${PREFIX}/lib/${link}")
      message(FATAL_ERROR "lib/${link} is not a symbolic link")
    endif()
  endforeach()
  file(READ_SYMLINK "${PREFIX}/lib/libiccheci.so" target)
  if(NOT target STREQUAL "libiccheci.so.${major}")
    message(FATAL_ERROR "lib/libiccheci.so points to ${target}, not libiccheci.so.${major}")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${PREFIX}/lib/libiccheci.so.${VERSION}"
    OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^\n]+)\n")
    message(FATAL_ERROR "no SONAME in lib/libiccheci.so.${VERSION}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL "libiccheci.so.${major}")
    message(FATAL_ERROR "SONAME is ${CMAKE_MATCH_1}, not libiccheci.so.${major}")
  endif()
  if(dump MATCHES "R(UN)?PATH")
    message(FATAL_ERROR "the installed library carries a run path")
  endif()
  # The installed tools find the installed library by themselves.
  unset(ENV{LD_LIBRARY_PATH})
  foreach(tool IN LISTS TOOLS)
    execute_process(COMMAND "${PREFIX}/bin/${tool}" --help RESULT_VARIABLE rc
      OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the installed bin/${tool} does not run (${rc}): ${err}")
    endif()
  endforeach()
endif()

# Relocatable: the package files find everything relative to themselves. The
# .pc file either does too (prefix=${pcfiledir}/..., the Windows builds') or
# names the prefix it was installed to, normalised, and nothing else of it.
get_filename_component(build_real "${BUILD_DIR}" REALPATH)
get_filename_component(source_real "${CMAKE_CURRENT_LIST_DIR}/../.." REALPATH)
file(STRINGS "${PREFIX}/lib/pkgconfig/iccheci.pc" pc_prefix REGEX "^prefix=")
cmake_path(SET prefix_normal NORMALIZE "${PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix_normal "${prefix_normal}")
if(pc_prefix MATCHES "pcfiledir")
  set(pc_expected "prefix=\${pcfiledir}/../..")
else()
  set(pc_expected "prefix=${prefix_normal}")
endif()
if(NOT pc_prefix STREQUAL pc_expected)
  message(FATAL_ERROR "lib/pkgconfig/iccheci.pc has \"${pc_prefix}\", not \"${pc_expected}\"")
endif()
foreach(f lib/cmake/iccheci/iccheci-config.cmake lib/cmake/iccheci/iccheci-config-version.cmake
          lib/pkgconfig/iccheci.pc)
  file(READ "${PREFIX}/${f}" text)
  if(f MATCHES "[.]pc$")
    string(REPLACE "${pc_prefix}\n" "" text "${text}")
  endif()
  foreach(dir "${PREFIX}" "${BUILD_DIR}" "${build_real}" "${source_real}")
    string(FIND "${text}" "${dir}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${f} names the path ${dir}")
    endif()
  endforeach()
endforeach()
message(STATUS "installed into ${PREFIX}: ${VERSION}, as expected")
