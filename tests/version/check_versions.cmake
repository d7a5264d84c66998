# cmake -DVERSION=x.y.z -DPROBE=<version_probe> [-DWINDOWS=1 -DEMULATOR=wine]
#       [-DICCTOOL=..] [-DICCSIM=..] -DPC_FILE=.. -DCONFIG_VERSION_FILE=..
#       -DPYTHON_INIT=.. -DPYPROJECT=.. [-DMAN_DIR=..] [-DDOTNET_NUPKG=..]
#       -P check_versions.cmake
# Collects the version from every place that carries one and fails, naming
# each place, when any differs from VERSION.
set(bad "")
set(seen "")
macro(expect what value)
  list(APPEND seen "${what}: ${value}")
  if(NOT "${value}" STREQUAL "${VERSION}")
    list(APPEND bad "${what} says '${value}', not ${VERSION}")
  endif()
endmacro()

function(run_program out_var)
  execute_process(COMMAND ${EMULATOR} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err
    RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${out}${err}")
  endif()
  string(REPLACE "\r" "" out "${out}")
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The header, the library as loaded, and the DLL's resource as Windows reads it.
run_program(probe "${PROBE}")
foreach(key header header_parts library)
  if(NOT probe MATCHES "(^|\n)${key}=([^\n]*)")
    message(FATAL_ERROR "version_probe printed no ${key}: ${probe}")
  endif()
  expect("version_probe ${key}" "${CMAKE_MATCH_2}")
endforeach()
if(WINDOWS)
  foreach(key dll_file_version dll_product_version)
    if(NOT probe MATCHES "(^|\n)${key}=([^\n]*)")
      message(FATAL_ERROR "version_probe printed no ${key}: ${probe}")
    endif()
    # Four numbers; the fourth, a build number, is 0.
    string(REGEX REPLACE "\\.0$" "" v "${CMAKE_MATCH_2}")
    expect("iccheci.dll resource ${key}" "${v}")
  endforeach()
  foreach(key dll_file_version_text dll_product_version_text)
    if(NOT probe MATCHES "(^|\n)${key}=([^\n]*)")
      message(FATAL_ERROR "version_probe printed no ${key}: ${probe}")
    endif()
    expect("iccheci.dll resource ${key}" "${CMAKE_MATCH_2}")
  endforeach()
endif()

# The tools.
if(ICCTOOL)
  run_program(out "${ICCTOOL}" --version)
  if(NOT out MATCHES "^icctool ([^ \n]+) \\(iccheci library ([^)]+)\\)")
    message(FATAL_ERROR "icctool --version printed: ${out}")
  endif()
  expect("icctool --version (tool)" "${CMAKE_MATCH_1}")
  expect("icctool --version (library loaded)" "${CMAKE_MATCH_2}")
endif()
if(ICCSIM)
  run_program(out "${ICCSIM}" --version)
  if(NOT out MATCHES "^iccsim ([^ \n]+)")
    message(FATAL_ERROR "iccsim --version printed: ${out}")
  endif()
  expect("iccsim --version" "${CMAKE_MATCH_1}")
endif()

# The package files.
file(STRINGS "${PC_FILE}" line REGEX "^Version:")
string(REGEX REPLACE "^Version: *" "" line "${line}")
expect("iccheci.pc" "${line}")
include("${CONFIG_VERSION_FILE}")  # sets PACKAGE_VERSION
expect("iccheci-config-version.cmake" "${PACKAGE_VERSION}")

# The manual pages (made on Linux builds only).
if(MAN_DIR AND EXISTS "${MAN_DIR}")
  foreach(tool icctool iccsim)
    file(STRINGS "${MAN_DIR}/${tool}.1" th REGEX "^\\.TH ")
    if(NOT th MATCHES "\"${tool} ([^\"]+)\"")
      message(FATAL_ERROR "${tool}.1 has no version in its .TH line: ${th}")
    endif()
    expect("${tool}.1" "${CMAKE_MATCH_1}")
  endforeach()
endif()

# The Python package: its __version__, which pyproject.toml takes.
file(STRINGS "${PYTHON_INIT}" line REGEX "^__version__ = ")
string(REGEX REPLACE "^__version__ = \"([^\"]*)\".*" "\\1" line "${line}")
expect("python/iccheci/__init__.py __version__" "${line}")
file(READ "${PYPROJECT}" pyproject)
if(NOT pyproject MATCHES "version = \\{attr = \"iccheci.__version__\"\\}")
  list(APPEND bad "python/pyproject.toml does not take its version from iccheci.__version__")
endif()

# The .NET package, once made (target iccheci_nupkg, which needs the win32 and
# win64 builds too; the release makes it and its test checks it): its file
# name and the version in its .nuspec. (The assembly's own version is for the
# .NET binding's tests to read.)
if(DOTNET_NUPKG AND EXISTS "${DOTNET_NUPKG}")
  execute_process(COMMAND unzip -p "${DOTNET_NUPKG}" "*.nuspec" OUTPUT_VARIABLE nuspec RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT nuspec MATCHES "<version>([^<]*)</version>")
    list(APPEND bad "${DOTNET_NUPKG} has no .nuspec with a <version>")
  else()
    expect("Iccheci.Net nupkg .nuspec" "${CMAKE_MATCH_1}")
  endif()
endif()

list(JOIN seen "\n  " seen)
message(STATUS "versions seen:\n  ${seen}")
if(bad)
  list(JOIN bad "\n  " bad)
  message(FATAL_ERROR "versions disagree:\n  ${bad}")
endif()
