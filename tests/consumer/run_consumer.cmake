# cmake -DMODE=find_package|pkg_config|msvc -DPREFIX=<installed tree> -DWORK=<scratch dir>
#       -DPLATFORM=linux|windows -DVERSION=<x.y.z> -DC_COMPILER=... -DCXX_COMPILER=...
#       [-DC_FLAGS=... -DCXX_FLAGS=... -DLINKER_FLAGS=...] [-DGENERATOR=... -DMAKE_PROGRAM=...]
#       [-DTOOLCHAIN_FILE=... -DEMULATOR=wine] [-DEXPORTS_FILE=... -DCLANG=... -DLLD_LINK=...
#       -DLLVM_DLLTOOL=...] -P run_consumer.cmake
#
# Builds the consumer programs of src/ against the installed tree at PREFIX,
# the way a host tool's author would, and runs each against its scripted peer.
#   find_package  the project in project/: find_package(iccheci CONFIG) with
#                 CMAKE_PREFIX_PATH=PREFIX (C, C++, and on Linux C on the
#                 static library)
#   pkg_config    the compiler run by hand with pkg-config's flags, the
#                 package found through PKG_CONFIG_LIBDIR=PREFIX/lib/pkgconfig
#                 (C, C++, and on Linux C on the static library)
#   msvc          Windows: an object built for MSVC's ABI that refers to every
#                 export, linked by MSVC's rules (lld-link) with the installed
#                 iccheci.lib, run under Wine against the installed DLL
# Linux programs run with XDG_RUNTIME_DIR set to a fresh private directory;
# Windows programs under EMULATOR with the installed bin/ in WINEPATH.
cmake_minimum_required(VERSION 3.25)
foreach(v MODE PREFIX WORK PLATFORM VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_consumer.cmake: -D${v}=... is required")
  endif()
endforeach()
set(SRC ${CMAKE_CURRENT_LIST_DIR}/src)
if(PLATFORM STREQUAL "windows")
  set(exe .exe)
else()
  set(exe "")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Runs a command; stops with its output when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    WORKING_DIRECTORY "${WORK}")
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "${what} failed (${rc}):\n${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a consumer program as a user would run it on its platform.
function(run_program program)
  if(PLATFORM STREQUAL "windows")
    set(ENV{WINEPATH} "Z:${PREFIX}/bin")
    execute_process(COMMAND ${EMULATOR} "${program}" RESULT_VARIABLE rc
      OUTPUT_VARIABLE out ERROR_VARIABLE err WORKING_DIRECTORY "${WORK}")
  else()
    execute_process(COMMAND mktemp -d OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "mktemp -d failed")
    endif()
    set(ENV{XDG_RUNTIME_DIR} "${runtime}")
    execute_process(COMMAND "${program}" RESULT_VARIABLE rc
      OUTPUT_VARIABLE out ERROR_VARIABLE err WORKING_DIRECTORY "${WORK}")
    file(REMOVE_RECURSE "${runtime}")
  endif()
  message(STATUS "${program}:\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} failed (${rc})")
  endif()
endfunction()

separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINKER_FLAGS}")

if(MODE STREQUAL "find_package")
  set(args -S "${CMAKE_CURRENT_LIST_DIR}/project" -B "${WORK}/build"
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_PREFIX_PATH=${PREFIX}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
  if(GENERATOR)
    list(APPEND args -G "${GENERATOR}")
  endif()
  if(MAKE_PROGRAM)
    list(APPEND args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
  endif()
  if(TOOLCHAIN_FILE)
    # A cross toolchain searches for packages under its roots only: the
    # build's toolchain, with the prefix under test added to the roots.
    file(WRITE "${WORK}/toolchain.cmake"
      "include(\"${TOOLCHAIN_FILE}\")\nlist(APPEND CMAKE_FIND_ROOT_PATH \"${PREFIX}\")\n")
    list(APPEND args "-DCMAKE_TOOLCHAIN_FILE=${WORK}/toolchain.cmake")
  endif()
  run("configuring the consumer project" "${CMAKE_COMMAND}" ${args})
  string(FIND "${run_output}" "iccheci ${VERSION} from ${PREFIX}/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "find_package did not take iccheci ${VERSION} from ${PREFIX}:\n${run_output}")
  endif()
  run("building the consumer project" "${CMAKE_COMMAND}" --build "${WORK}/build")
  set(programs consumer_c consumer_cxx consumer_hpp)
  if(PLATFORM STREQUAL "linux")
    list(APPEND programs consumer_c_static)
  endif()
  foreach(p IN LISTS programs)
    run_program("${WORK}/build/${p}${exe}")
  endforeach()

elseif(MODE STREQUAL "pkg_config")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  set(ENV{PKG_CONFIG_LIBDIR} "${PREFIX}/lib/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  run("pkg-config --modversion" "${PKG_CONFIG}" --modversion iccheci)
  string(STRIP "${run_output}" found)
  if(NOT found STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports iccheci ${found}, not ${VERSION}")
  endif()
  foreach(q cflags libs libdir)
    if(q STREQUAL "libdir")
      run("pkg-config" "${PKG_CONFIG}" --variable=libdir iccheci)
    else()
      run("pkg-config" "${PKG_CONFIG}" --${q} iccheci)
    endif()
    string(STRIP "${run_output}" pc_${q})
    separate_arguments(pc_${q} UNIX_COMMAND "${pc_${q}}")
  endforeach()
  set(strict -Wall -Wextra -Werror -pedantic)
  if(PLATFORM STREQUAL "windows")
    # Beside iccheci.dll only Windows' own DLLs (-liccheci still takes the
    # import library).
    set(rt_c -static)
    set(rt_cxx -static)
    set(threads "")
  else()
    # pkg-config names no run path; a consumer adds one or sets LD_LIBRARY_PATH.
    set(rt_c "-Wl,-rpath,${pc_libdir}")
    set(rt_cxx "${rt_c}")
    set(threads -pthread)
  endif()
  run("compiling the peer" "${C_COMPILER}" -std=c99 ${strict} ${c_flags} -c "${SRC}/peer.c"
    -o peer.o)
  run("building the C consumer" "${C_COMPILER}" -std=c99 ${strict} ${c_flags} ${pc_cflags}
    "${SRC}/consumer.c" peer.o -o consumer_c${exe} ${link_flags} ${rt_c} ${pc_libs} ${threads})
  run("building the C++ consumer" "${CXX_COMPILER}" -std=c++17 ${strict} ${cxx_flags} ${pc_cflags}
    "${SRC}/consumer.cpp" peer.o -o consumer_cxx${exe} ${link_flags} ${rt_cxx} ${pc_libs}
    ${threads})
  set(programs consumer_c${exe} consumer_cxx${exe})
  if(PLATFORM STREQUAL "linux")
    # The static library: the same flags, libiccheci.a named in place of
    # -liccheci, and what --static adds for it.
    run("pkg-config --static" "${PKG_CONFIG}" --static --libs iccheci)
    string(STRIP "${run_output}" pc_static)
    separate_arguments(pc_static UNIX_COMMAND "${pc_static}")
    list(TRANSFORM pc_static REPLACE "^-liccheci$" "-l:libiccheci.a")
    run("building the C consumer on the static library" "${C_COMPILER}" -std=c99 ${strict}
      ${c_flags} ${pc_cflags} "${SRC}/consumer.c" peer.o -o consumer_c_static ${link_flags}
      ${pc_static} ${threads})
    list(APPEND programs consumer_c_static)
  endif()
  foreach(p IN LISTS programs)
    run_program("${WORK}/${p}")
  endforeach()

elseif(MODE STREQUAL "msvc")
  foreach(v EXPORTS_FILE CLANG LLD_LINK LLVM_DLLTOOL)
    if(NOT ${v})
      message(FATAL_ERROR "run_consumer.cmake: msvc needs -D${v}=...")
    endif()
  endforeach()
  # Every export, declared as the list promises it, its address taken.
  file(STRINGS "${EXPORTS_FILE}" lines REGEX "^[A-Za-z]")
  set(decls "")
  set(table "")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "[^ \t]+" f "${line}")
    list(GET f 0 name)
    list(GET f 1 conv)
    list(GET f 2 argc)
    set(params "void")
    if(argc GREATER 0)
      string(REPEAT "unsigned, " ${argc} params)
      string(REGEX REPLACE ", $" "" params "${params}")
    endif()
    string(APPEND decls "unsigned __${conv} ${name}(${params});\n")
    string(APPEND table "    (const void*)${name},\n")
  endforeach()
  file(WRITE "${WORK}/all_exports.c"
    "/* Written by run_consumer.cmake from ${EXPORTS_FILE}. */\n${decls}\n"
    "const void* const all_exports[] = {\n${table}};\n"
    "const unsigned all_exports_count = sizeof(all_exports) / sizeof(all_exports[0]);\n")
  # The little of kernel32 that the program uses.
  file(WRITE "${WORK}/kernel32.def" "LIBRARY kernel32.dll\nEXPORTS\n  ExitProcess@4\n")
  run("kernel32 import library" "${LLVM_DLLTOOL}" -m i386 -k -d kernel32.def -l kernel32.lib)
  set(cflags --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -fno-stack-protector
    -O1 -Wall -Wextra -Werror)
  run("compiling for MSVC's ABI" "${CLANG}" ${cflags} "-DEXPECTED_VERSION=\"${VERSION}\""
    -c "${CMAKE_CURRENT_LIST_DIR}/msvc/main.c" -o main.obj)
  run("compiling for MSVC's ABI" "${CLANG}" ${cflags} -Wno-cast-function-type
    -c "${WORK}/all_exports.c" -o all_exports.obj)
  run("linking with iccheci.lib" "${LLD_LINK}" /nologo /machine:x86 /subsystem:console
    /entry:start /nodefaultlib /out:msvc_consumer.exe main.obj all_exports.obj
    "${PREFIX}/lib/iccheci.lib" kernel32.lib)
  run_program("${WORK}/msvc_consumer.exe")

else()
  message(FATAL_ERROR "MODE must be find_package, pkg_config or msvc, not ${MODE}")
endif()
