# The package's own README, followed from an empty directory under Mono:
# a package made by pack.cmake with this build's Linux library (stand-ins
# for the Windows DLLs, which Mono does not load), then follow_readme.py.
# Nothing of the build is on the program's way: no ICCHECI_LIBRARY, so the
# library must come from the package, beside the program.
# -D: PACK and its arguments (dotnet/CMakeLists.txt's ICC_NUPKG_ARGS), WORK,
# LIBRARY, ICCSIM, MONO, MCS, XBUILD, FOLLOW, VERSION, MAJOR
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/linux/lib" "${WORK}/win/bin" "${WORK}/out")
file(REAL_PATH "${LIBRARY}" real_library)
get_filename_component(real_name "${real_library}" NAME)
file(COPY "${real_library}" DESTINATION "${WORK}/linux/lib")
file(CREATE_LINK "${real_name}" "${WORK}/linux/lib/libiccheci.so.${MAJOR}" SYMBOLIC)
# strip reads any object file: the Linux library stands in for the DLLs.
file(COPY_FILE "${real_library}" "${WORK}/win/bin/iccheci.dll")
set(nupkg "${WORK}/out/Iccheci.Net.${VERSION}.nupkg")
set(args -DSTAGE=${WORK}/stage -DOUT_DIR=${WORK}/out
    -DLINUX_LIB=${WORK}/linux/lib/libiccheci.so.${MAJOR}
    -DWIN32_DLL=${WORK}/win/bin/iccheci.dll -DWIN64_DLL=${WORK}/win/bin/iccheci.dll
    -DNUPKG=${nupkg} -P ${PACK})
foreach(v NUGET PYTHON STRIP NUSPEC ASSEMBLY DOCS README TARGETS TRANSITIVE_TARGETS EXAMPLE ROOT_FILES SOURCE_DIR)
  list(PREPEND args "-D${v}=${${v}}")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pack failed:\n${out}${err}")
endif()

# The tools the README uses, as a user has them on PATH.
set(path "$ENV{PATH}")
foreach(tool MONO MCS XBUILD NUGET)
  get_filename_component(dir "${${tool}}" DIRECTORY)
  set(path "${dir}:${path}")
endforeach()
set(ENV{PATH} "${path}")
execute_process(COMMAND "${PYTHON}" "${FOLLOW}" --nupkg "${nupkg}" --work "${WORK}/user"
                        --iccsim "${ICCSIM}"
                        --expect-file bin/libiccheci.so.${MAJOR} --expect-file bin/Hello.exe
                        --expect-file libiccheci.so.${MAJOR} --expect-file Iccheci.Net.dll
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the package's README, followed, did not do what it says")
endif()
file(REMOVE_RECURSE "${WORK}")
