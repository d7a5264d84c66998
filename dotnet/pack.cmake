# Makes the NuGet package: stages every file of the package in its layout
# (the assembly and its XML docs, the three native libraries stripped, the
# build targets, the example, and the files at the package's root), writes
# the manifest's list of files and its commit, runs nuget pack, and then
# puts the whole manifest into the package: Debian's nuget (2.8) refuses
# the elements that it predates (license, readme, repository), so it packs
# the manifest without them.
#
# Run by the target iccheci_nupkg (dotnet/CMakeLists.txt) with -D for each
# variable below. ROOT_FILES lists the files for the package's root beside
# its README.md, separated by "|" (LICENSE; dotnet/CMakeLists.txt's
# ICC_NUPKG_ROOT_FILES takes one more file, and nothing else needs to change).
cmake_policy(VERSION 3.25)
foreach(_v NUGET PYTHON STRIP STAGE OUT_DIR NUSPEC ASSEMBLY DOCS README TARGETS TRANSITIVE_TARGETS
           EXAMPLE ROOT_FILES LINUX_LIB WIN32_DLL WIN64_DLL NUPKG SOURCE_DIR)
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

# ---- What goes where: "source=path in the package" -----------------------
# The Linux library under the name that the link libiccheci.so.MAJOR gives it
# (the name the binding looks for), the file it names, not the link.
get_filename_component(_linux_name "${LINUX_LIB}" NAME)
set(_native
  "${WIN32_DLL}=runtimes/win-x86/native/iccheci.dll"
  "${WIN64_DLL}=runtimes/win-x64/native/iccheci.dll"
  "${LINUX_LIB}=runtimes/linux-x64/native/${_linux_name}")
set(_plain
  "${ASSEMBLY}=lib/net45/Iccheci.Net.dll"
  "${DOCS}=lib/net45/Iccheci.Net.xml"
  "${TARGETS}=build/net45/Iccheci.Net.targets"
  "${TRANSITIVE_TARGETS}=buildTransitive/net45/Iccheci.Net.targets"
  "${EXAMPLE}=examples/Example.cs"
  "${README}=README.md")
string(REPLACE "|" ";" ROOT_FILES "${ROOT_FILES}")
foreach(_f IN LISTS ROOT_FILES)
  get_filename_component(_name "${_f}" NAME)
  list(APPEND _plain "${_f}=${_name}")
endforeach()
# The third-party notices of the binaries it carries (scripts/release.sh
# makes them with scripts/release/notices.py), when given: -DNOTICES=FILE.
if(DEFINED NOTICES AND NOT NOTICES STREQUAL "")
  list(APPEND _plain "${NOTICES}=THIRD-PARTY-NOTICES")
endif()

file(REMOVE_RECURSE "${STAGE}")
set(_files "")
foreach(_entry IN LISTS _native _plain)
  string(FIND "${_entry}" "=" _at REVERSE)
  string(SUBSTRING "${_entry}" 0 ${_at} _src)
  math(EXPR _at "${_at} + 1")
  string(SUBSTRING "${_entry}" ${_at} -1 _dst)
  if(NOT EXISTS "${_src}")
    message(FATAL_ERROR "iccheci_nupkg: ${_src} (for ${_dst}) is missing")
  endif()
  get_filename_component(_dir "${_dst}" DIRECTORY)
  file(MAKE_DIRECTORY "${STAGE}/${_dir}")
  if(_entry IN_LIST _native)
    # Stripped, as in the Debian packages and the Windows zip: the debugging
    # information is most of an unstripped library. strip reads ELF and PE.
    execute_process(COMMAND "${STRIP}" -o "${STAGE}/${_dst}" "${_src}"
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "iccheci_nupkg: ${STRIP} could not strip ${_src}: ${_err}")
    endif()
  else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${_src}" "${STAGE}/${_dst}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "iccheci_nupkg: cannot copy ${_src}")
    endif()
  endif()
  # At the root, the file's own name: nuget 2.8 takes an empty target for
  # a file without an extension (LICENSE) for a part without a name.
  set(_target "${_dir}")
  if(_target STREQUAL "")
    set(_target "${_dst}")
  endif()
  string(APPEND _files "    <file src=\"${_dst}\" target=\"${_target}\" />\n")
endforeach()
string(REGEX REPLACE "\n$" "" ICC_NUPKG_FILES "${_files}")

# ---- The commit the package was made from --------------------------------
# A tarball made by git archive carries it in dotnet/source-commit.txt
# (export-subst); a checkout gives it to git.
set(ICC_NUPKG_COMMIT "")
if(EXISTS "${SOURCE_DIR}/dotnet/source-commit.txt")
  file(STRINGS "${SOURCE_DIR}/dotnet/source-commit.txt" _commit LIMIT_COUNT 1)
  if(_commit MATCHES "^[0-9a-f]+$")
    set(ICC_NUPKG_COMMIT "${_commit}")
  endif()
endif()
if(NOT ICC_NUPKG_COMMIT)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    set(ICC_NUPKG_COMMIT "${_commit}")
  endif()
endif()

file(READ "${NUSPEC}" _manifest)
string(CONFIGURE "${_manifest}" _manifest @ONLY)
if(NOT ICC_NUPKG_COMMIT)
  string(REPLACE " commit=\"\"" "" _manifest "${_manifest}")
endif()
get_filename_component(_manifest_name "${NUSPEC}" NAME)
file(WRITE "${STAGE}/${_manifest_name}.full" "${_manifest}")
# What nuget 2.8 packs: the same, without the elements it predates.
string(REGEX REPLACE "\n[ ]*<license[^\n]*</license>" "" _legacy "${_manifest}")
string(REGEX REPLACE "\n[ ]*<readme>[^\n]*</readme>" "" _legacy "${_legacy}")
string(REGEX REPLACE "\n[ ]*<repository [^\n]*/>" "" _legacy "${_legacy}")
file(WRITE "${STAGE}/${_manifest_name}" "${_legacy}")

file(REMOVE "${NUPKG}")
# nuget keeps its caches and settings under HOME: a private one, outside the
# staged files, so that the pack touches nothing of the user's and needs no
# network.
set(ENV{HOME} "${STAGE}.home")
set(ENV{XDG_CONFIG_HOME} "${STAGE}.home/.config")
execute_process(COMMAND "${NUGET}" pack "${STAGE}/${_manifest_name}" -BasePath "${STAGE}"
                        -OutputDirectory "${OUT_DIR}" -NonInteractive -NoDefaultExcludes
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${NUPKG}")
  message(FATAL_ERROR "iccheci_nupkg: nuget pack ${STAGE}/${_manifest_name} failed (${_rc}):\n${_out}${_err}")
endif()
get_filename_component(_here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
execute_process(COMMAND "${PYTHON}" "${_here}/nupkg/put_manifest.py" "${NUPKG}" "${STAGE}/${_manifest_name}.full"
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "iccheci_nupkg: could not put the whole manifest into ${NUPKG}: ${_err}")
endif()
message(STATUS "iccheci_nupkg: ${NUPKG}")
