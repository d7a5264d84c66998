# Makes the NuGet package: stages the assembly, its XML docs and the three
# native libraries in the package's layout, then runs nuget pack.
# Run by the target iccheci_nupkg (dotnet/CMakeLists.txt) with -D for each
# path below.
foreach(_v NUGET STAGE OUT_DIR NUSPEC ASSEMBLY DOCS README LINUX_LIB WIN32_DLL WIN64_DLL NUPKG)
  if(NOT DEFINED ${_v} OR "${${_v}}" STREQUAL "")
    message(FATAL_ERROR "iccheci_nupkg: ${_v} is not set")
  endif()
endforeach()
if(NUGET MATCHES "-NOTFOUND$")
  message(FATAL_ERROR "iccheci_nupkg: nuget not found (Debian: nuget); run scripts/setup.sh")
endif()
set(_missing "")
foreach(_f LINUX_LIB WIN32_DLL WIN64_DLL)
  if(NOT EXISTS "${${_f}}")
    string(APPEND _missing "\n  ${${_f}}")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "iccheci_nupkg: the package carries the native library of each system, "
    "and these are missing:${_missing}\nBuild the presets linux, win32 and win64 first "
    "(cmake --build --preset NAME), or point ICC_NUPKG_LINUX_DIR, ICC_NUPKG_WIN32_DIR and "
    "ICC_NUPKG_WIN64_DIR at their build directories.")
endif()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/lib/net45" "${STAGE}/runtimes/win-x86/native"
     "${STAGE}/runtimes/win-x64/native" "${STAGE}/runtimes/linux-x64/native")
file(COPY "${ASSEMBLY}" "${DOCS}" DESTINATION "${STAGE}/lib/net45")
file(COPY "${WIN32_DLL}" DESTINATION "${STAGE}/runtimes/win-x86/native")
file(COPY "${WIN64_DLL}" DESTINATION "${STAGE}/runtimes/win-x64/native")
# The file that the link libiccheci.so.MAJOR names, under that name (the name
# that the binding looks for), not the link.
get_filename_component(_linux_name "${LINUX_LIB}" NAME)
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${LINUX_LIB}"
                        "${STAGE}/runtimes/linux-x64/native/${_linux_name}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "iccheci_nupkg: cannot copy ${LINUX_LIB}")
endif()
file(COPY "${README}" DESTINATION "${STAGE}")
file(COPY "${NUSPEC}" DESTINATION "${STAGE}")
get_filename_component(_manifest "${NUSPEC}" NAME)
# The third-party notices of the binaries it carries (scripts/release.sh
# makes them, scripts/release/notices.py), when given: -DNOTICES=FILE.
if(DEFINED NOTICES AND NOT NOTICES STREQUAL "")
  configure_file("${NOTICES}" "${STAGE}/THIRD-PARTY-NOTICES" COPYONLY)
  file(READ "${STAGE}/${_manifest}" _nuspec)
  string(REPLACE "</files>" "  <file src=\"THIRD-PARTY-NOTICES\" target=\"THIRD-PARTY-NOTICES\" />\n  </files>" _nuspec "${_nuspec}")
  file(WRITE "${STAGE}/${_manifest}" "${_nuspec}")
endif()

file(REMOVE "${NUPKG}")
# nuget keeps its caches and settings under HOME: a private one, so that the
# pack touches nothing of the user's and needs no network.
set(ENV{HOME} "${STAGE}/.home")
set(ENV{XDG_CONFIG_HOME} "${STAGE}/.home/.config")
execute_process(COMMAND "${NUGET}" pack "${STAGE}/${_manifest}" -BasePath "${STAGE}"
                        -OutputDirectory "${OUT_DIR}" -NonInteractive -NoDefaultExcludes
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${NUPKG}")
  message(FATAL_ERROR "iccheci_nupkg: nuget pack ${STAGE}/${_manifest} failed (${_rc}):\n${_out}${_err}")
endif()
message(STATUS "iccheci_nupkg: ${NUPKG}")
