# The package's layout, manifest and stripped libraries, and its refusal when
# a native library is missing: pack.cmake run on this build's Linux library
# and two small Windows DLLs built here with debugging information (the real
# ones come from three presets' builds, which a single preset's test cannot
# count on; without the cross compilers, copies of the Linux library stand in).
# -D: PACK (pack.cmake) and its arguments (dotnet/CMakeLists.txt's
# ICC_NUPKG_ARGS), WORK, LIBRARY (the built libiccheci.so), OBJDUMP,
# MINGW32_CC, MINGW64_CC, VERSION, MAJOR
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/linux/lib" "${WORK}/win32/bin" "${WORK}/win64/bin" "${WORK}/out")
file(REAL_PATH "${LIBRARY}" real_library)
get_filename_component(real_name "${real_library}" NAME)
file(COPY "${real_library}" DESTINATION "${WORK}/linux/lib")
file(CREATE_LINK "${real_name}" "${WORK}/linux/lib/libiccheci.so.${MAJOR}" SYMBOLIC)

set(dll_source "${WORK}/dll.c")
file(WRITE "${dll_source}" "__declspec(dllexport) int IccheciStandIn(int x) { return x + 1; }\n")
foreach(pair "win32=${MINGW32_CC}" "win64=${MINGW64_CC}")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 arch)
  list(GET pair 1 cc)
  set(dll "${WORK}/${arch}/bin/iccheci.dll")
  if(cc AND NOT cc MATCHES "-NOTFOUND$")
    execute_process(COMMAND "${cc}" -g -O0 -shared -o "${dll}.built" "${dll_source}" RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${cc} could not build a DLL: ${err}")
    endif()
  else()
    message(STATUS "no ${arch} cross compiler: a copy of the Linux library stands in for its DLL")
    file(COPY_FILE "${real_library}" "${dll}.built")
  endif()
endforeach()
# The 32-bit one now, the 64-bit one only after the refusal below.
file(RENAME "${WORK}/win32/bin/iccheci.dll.built" "${WORK}/win32/bin/iccheci.dll")

set(nupkg "${WORK}/out/Iccheci.Net.${VERSION}.nupkg")
set(args -DSTAGE=${WORK}/stage -DOUT_DIR=${WORK}/out
    -DLINUX_LIB=${WORK}/linux/lib/libiccheci.so.${MAJOR}
    -DWIN32_DLL=${WORK}/win32/bin/iccheci.dll -DWIN64_DLL=${WORK}/win64/bin/iccheci.dll
    -DNUPKG=${nupkg} -P ${PACK})
# pack.cmake's own arguments, as the caller gave them to this script.
foreach(v NUGET PYTHON STRIP NUSPEC ASSEMBLY DOCS README TARGETS TRANSITIVE_TARGETS EXAMPLE ROOT_FILES SOURCE_DIR)
  list(PREPEND args "-D${v}=${${v}}")
endforeach()

# The 64-bit DLL is missing: one clear failure that names it, and no package.
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR EXISTS "${nupkg}")
  message(FATAL_ERROR "a missing native library was not refused:\n${out}${err}")
endif()
string(FIND "${err}" "${WORK}/win64/bin/iccheci.dll" at)
string(FIND "${err}" "Build the presets linux, win32 and win64 first" hint)
if(at LESS 0 OR hint LESS 0)
  message(FATAL_ERROR "the refusal does not name the missing file and what to do:\n${err}")
endif()

file(RENAME "${WORK}/win64/bin/iccheci.dll.built" "${WORK}/win64/bin/iccheci.dll")
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${nupkg}")
  message(FATAL_ERROR "pack failed:\n${out}${err}")
endif()
file(MAKE_DIRECTORY "${WORK}/unpacked")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${nupkg}" WORKING_DIRECTORY "${WORK}/unpacked"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${nupkg}")
endif()

# Files as they are.
set(copies "lib/net45/Iccheci.Net.dll=${ASSEMBLY}" "lib/net45/Iccheci.Net.xml=${DOCS}"
           "build/net45/Iccheci.Net.targets=${TARGETS}"
           "buildTransitive/net45/Iccheci.Net.targets=${TRANSITIVE_TARGETS}"
           "examples/Example.cs=${EXAMPLE}" "README.md=${README}")
string(REPLACE "|" ";" root_files "${ROOT_FILES}")
foreach(f IN LISTS root_files)
  get_filename_component(name "${f}" NAME)
  list(APPEND copies "${name}=${f}")
endforeach()
foreach(entry IN LISTS copies)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  if(NOT EXISTS "${WORK}/unpacked/${name}" OR IS_SYMLINK "${WORK}/unpacked/${name}")
    message(FATAL_ERROR "${nupkg} has no file ${name}")
  endif()
  file(SHA256 "${WORK}/unpacked/${name}" got)
  file(SHA256 "${source}" want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${name} in ${nupkg} is not ${source}")
  endif()
endforeach()

# The native libraries: stripped of their debugging information, the rest kept.
foreach(entry "runtimes/win-x86/native/iccheci.dll=${WORK}/win32/bin/iccheci.dll"
              "runtimes/win-x64/native/iccheci.dll=${WORK}/win64/bin/iccheci.dll"
              "runtimes/linux-x64/native/libiccheci.so.${MAJOR}=${real_library}")
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  set(packed "${WORK}/unpacked/${name}")
  if(NOT EXISTS "${packed}" OR IS_SYMLINK "${packed}")
    message(FATAL_ERROR "${nupkg} has no file ${name}")
  endif()
  foreach(which source packed)
    execute_process(COMMAND "${OBJDUMP}" -h "${${which}}" OUTPUT_VARIABLE sections_${which} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${OBJDUMP} cannot read ${${which}}")
    endif()
  endforeach()
  if(NOT sections_source MATCHES "\\.debug_info")
    message(FATAL_ERROR "the test's ${source} has no debugging information to strip")
  endif()
  if(sections_packed MATCHES "\\.debug_")
    message(FATAL_ERROR "${name} in ${nupkg} keeps its debugging information")
  endif()
  file(SIZE "${source}" before)
  file(SIZE "${packed}" after)
  if(NOT after LESS before)
    message(FATAL_ERROR "${name}: ${after} bytes packed, ${before} built: not stripped")
  endif()
  message(STATUS "${name}: ${before} bytes built, ${after} packed")
endforeach()
if(NOT sections_packed MATCHES "\\.dynsym")
  message(FATAL_ERROR "the packed Linux library lost its dynamic symbols")
endif()

# The manifest: the version, the license, the readme, the repository and the
# tags, and every file listed.
file(READ "${WORK}/unpacked/Iccheci.Net.nuspec" manifest)
foreach(want "<id>Iccheci.Net</id>" "<version>${VERSION}</version>"
             "<license type=\"expression\">MIT</license>" "<readme>README.md</readme>"
             "<repository type=\"git\"" "<tags>iccheci heci icc "
             "target=\"runtimes/linux-x64/native\"" "target=\"build/net45\"" "target=\"buildTransitive/net45\"")
  string(FIND "${manifest}" "${want}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the package's manifest has no ${want}:\n${manifest}")
  endif()
endforeach()
if(manifest MATCHES "<projectUrl>" OR manifest MATCHES "@ICC_")
  message(FATAL_ERROR "the package's manifest has what it should not:\n${manifest}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "Iccheci.Net.${VERSION}.nupkg: layout, manifest and stripped libraries as they should be")
