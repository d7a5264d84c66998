# The package's layout and its refusal when a native library is missing:
# pack.cmake run on stand-in native files (the real ones come from three
# presets' builds, which a single preset's test cannot count on).
# -D: PACK (pack.cmake), NUGET, MONO, WORK, NUSPEC, ASSEMBLY, DOCS, README, VERSION, MAJOR
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/linux/lib" "${WORK}/win32/bin" "${WORK}/win64/bin" "${WORK}/out")
file(WRITE "${WORK}/linux/lib/libiccheci.so.${MAJOR}.0.0" "linux library")
file(CREATE_LINK "libiccheci.so.${MAJOR}.0.0" "${WORK}/linux/lib/libiccheci.so.${MAJOR}" SYMBOLIC)
file(WRITE "${WORK}/win32/bin/iccheci.dll" "32-bit DLL")
set(nupkg "${WORK}/out/Iccheci.Net.${VERSION}.nupkg")
set(args -DNUGET=${NUGET} -DMONO=${MONO} -DSTAGE=${WORK}/stage -DOUT_DIR=${WORK}/out
    -DNUSPEC=${NUSPEC} -DASSEMBLY=${ASSEMBLY} -DDOCS=${DOCS} -DREADME=${README}
    -DLINUX_LIB=${WORK}/linux/lib/libiccheci.so.${MAJOR}
    -DWIN32_DLL=${WORK}/win32/bin/iccheci.dll -DWIN64_DLL=${WORK}/win64/bin/iccheci.dll
    -DNUPKG=${nupkg} -P ${PACK})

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

file(WRITE "${WORK}/win64/bin/iccheci.dll" "64-bit DLL")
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
foreach(entry "lib/net45/Iccheci.Net.dll=${ASSEMBLY}" "lib/net45/Iccheci.Net.xml=${DOCS}"
              "runtimes/win-x86/native/iccheci.dll=${WORK}/win32/bin/iccheci.dll"
              "runtimes/win-x64/native/iccheci.dll=${WORK}/win64/bin/iccheci.dll"
              "runtimes/linux-x64/native/libiccheci.so.${MAJOR}=${WORK}/linux/lib/libiccheci.so.${MAJOR}.0.0"
              "README.md=${README}")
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
file(READ "${WORK}/unpacked/Iccheci.Net.nuspec" manifest)
if(NOT manifest MATCHES "<version>${VERSION}</version>" OR NOT manifest MATCHES "<id>Iccheci.Net</id>")
  message(FATAL_ERROR "the package's nuspec is not Iccheci.Net ${VERSION}:\n${manifest}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "Iccheci.Net.${VERSION}.nupkg: layout as it should be")
