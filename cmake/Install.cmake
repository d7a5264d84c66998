# What `cmake --install` puts in the prefix, and the files through which other
# projects find it there. Included at the end of the top-level CMakeLists.txt,
# after the tools' directory, so that the tools' targets exist.
#
#   Linux                                   Windows
#   include/iccheci.h, iccheci_version.h,   the same
#           iccheci.hpp
#   lib/libiccheci.so.MAJOR.MINOR.PATCH     bin/iccheci.dll
#   lib/libiccheci.so.MAJOR (the SONAME)    lib/libiccheci.dll.a  (MinGW import library)
#   lib/libiccheci.so                       lib/iccheci.lib       (import library for MSVC's linker)
#   lib/libiccheci.a                        lib/iccheci.def       (the DLL's exports)
#   bin/iccsim, bin/icctool                 bin/iccsim.exe, bin/icctool.exe
#   lib/cmake/iccheci/iccheci-config.cmake, iccheci-config-version.cmake
#   lib/pkgconfig/iccheci.pc
#   share/doc/iccheci/LICENSE, CHANGELOG.md
#
# (lib is CMAKE_INSTALL_LIBDIR.) Every file that names another refers to it
# relative to its own place, so the installed tree can be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ICCHECI_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/iccheci)
set(ICCHECI_SOVERSION ${PROJECT_VERSION_MAJOR})

# ---- The library's files -------------------------------------------------
if(WIN32)
  # The DLL's exports as a module-definition file, under the names that the
  # DLL exports them by (32-bit: _Name@N for stdcall, Name for cdecl; 64-bit:
  # Name for all). A linker that reads it as MSVC's does makes from it an
  # import library that imports each function by exactly that name.
  icc_msvc_def_text(${CMAKE_SOURCE_DIR}/iccheci.exports ${ICC_WINDOWS_MACHINE} _icc_def)
  set(ICCHECI_EXPORTS_DEF ${CMAKE_BINARY_DIR}/msvc/iccheci.def)
  file(CONFIGURE OUTPUT ${ICCHECI_EXPORTS_DEF} CONTENT "${_icc_def}" @ONLY)

  # The import library for MSVC's linker (short import format). lld-link
  # given a module-definition file and no objects writes only the import
  # library, with the names imported as they are written.
  find_program(ICC_LLD_LINK NAMES lld-link lld-link-14 lld-link-15 lld-link-16)
  if(ICC_LLD_LINK)
    set(ICCHECI_MSVC_IMPLIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/iccheci.lib)
    add_custom_command(OUTPUT ${ICCHECI_MSVC_IMPLIB}
      COMMAND ${ICC_LLD_LINK} /nologo /machine:${ICC_WINDOWS_MACHINE} /dll
              /def:${ICCHECI_EXPORTS_DEF} /out:${CMAKE_BINARY_DIR}/msvc/iccheci.dll /implib:${ICCHECI_MSVC_IMPLIB}
      DEPENDS ${ICCHECI_EXPORTS_DEF}
      COMMENT "Import library for MSVC's linker: iccheci.lib")
    add_custom_target(iccheci_msvc_implib ALL DEPENDS ${ICCHECI_MSVC_IMPLIB})
  else()
    message(WARNING "lld-link not found: iccheci.lib, the import library for MSVC's "
                    "linker, is neither built nor installed (scripts/setup.sh installs lld)")
  endif()
else()
  # A versioned shared library with its SONAME, and the static one under the
  # same name.
  set_target_properties(iccheci PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${ICCHECI_SOVERSION})
  set_target_properties(iccheci_static PROPERTIES OUTPUT_NAME iccheci)
endif()

# ---- Install rules ---------------------------------------------------------
# Every rule names its component, one of five, which are also the Debian
# packages (cmake/Package.cmake):
#   runtime  the shared library                                 libiccheci0
#   dev      headers, the .so link, the static library, the
#            CMake package, the .pc file                          libiccheci-dev
#   tools    icctool, iccsim and what comes with them            iccheci-tools
#   python   the Python package                                  python3-iccheci
#   doc      the reference (html, docs/CMakeLists.txt)           iccheci-doc
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${ICCHECI_GENERATED_INCLUDE}/iccheci_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# On Windows ARCHIVE is the import library that the build made from the
# import definition (libiccheci.dll.a).
install(TARGETS iccheci
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(WIN32)
  install(FILES ${ICCHECI_EXPORTS_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  if(ICCHECI_MSVC_IMPLIB)
    install(FILES ${ICCHECI_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
else()
  install(TARGETS iccheci_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

foreach(_icc_tool iccsim icctool)
  if(TARGET ${_icc_tool})
    if(NOT WIN32 AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      # Installed beside the library's directory, wherever the prefix is (a
      # system library directory, as for the Debian packages, needs no run
      # path).
      file(RELATIVE_PATH _icc_rel ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
      set_target_properties(${_icc_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${_icc_rel}")
    endif()
    install(TARGETS ${_icc_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)

# ---- find_package(iccheci CONFIG) -----------------------------------------
if(WIN32)
  set(ICCHECI_FOR_WINDOWS ON)
  set(ICCHECI_LIBRARY_FILE iccheci.dll)
else()
  set(ICCHECI_FOR_WINDOWS OFF)
  set(ICCHECI_LIBRARY_FILE libiccheci.so.${PROJECT_VERSION})
endif()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/iccheci-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/iccheci-config.cmake
  INSTALL_DESTINATION ${ICCHECI_CONFIG_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
# A new major version may change the interface; a 32-bit build is of no use
# to a 64-bit consumer (the version file checks the pointer size).
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/iccheci-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/iccheci-config.cmake
              ${CMAKE_BINARY_DIR}/package/iccheci-config-version.cmake
  DESTINATION ${ICCHECI_CONFIG_DIR} COMPONENT dev)

# ---- pkg-config ------------------------------------------------------------
# Two forms of iccheci.pc:
# - relocatable (ICC_PKGCONFIG_RELOCATABLE=ON, the default for Windows, whose
#   SDK zip is unpacked anywhere): the prefix is found from the file's own
#   place, prefix=${pcfiledir}/../..;
# - fixed (the default on Linux, and the Debian packages): the prefix the tree
#   is installed to, written when it is installed (so `--prefix` at install
#   time counts), normalised. pkg-config then recognises /usr/include and
#   /usr/lib/<multiarch> as the system's own directories and leaves them out
#   of its flags, which it cannot do for a path with `..` in it.
if(WIN32)
  set(_icc_pc_relocatable ON)
else()
  set(_icc_pc_relocatable OFF)
endif()
option(ICC_PKGCONFIG_RELOCATABLE
  "iccheci.pc finds the prefix from its own place (\${pcfiledir}) instead of naming it"
  ${_icc_pc_relocatable})
set(_icc_pcdir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ICCHECI_PC_TO_PREFIX ${_icc_pcdir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ICCHECI_PC_TO_PREFIX "${ICCHECI_PC_TO_PREFIX}")
file(RELATIVE_PATH ICCHECI_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ICCHECI_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
# What a static link needs besides: the static library is written in C++.
# (Windows installs no static library.)
if(WIN32)
  set(ICCHECI_PC_LIBS_PRIVATE "")
else()
  set(ICCHECI_PC_LIBS_PRIVATE "-lstdc++ -lpthread")
endif()
set(_icc_pc ${CMAKE_BINARY_DIR}/package/iccheci.pc)
if(ICC_PKGCONFIG_RELOCATABLE)
  set(ICCHECI_PC_PREFIX "\${pcfiledir}/${ICCHECI_PC_TO_PREFIX}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/iccheci.pc.in ${_icc_pc} @ONLY)
else()
  # The rest now, the prefix at install time.
  set(ICCHECI_PC_PREFIX "@ICCHECI_PC_PREFIX@")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/iccheci.pc.in ${_icc_pc}.in @ONLY)
  install(CODE "
    set(ICCHECI_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT IS_ABSOLUTE \"\${ICCHECI_PC_PREFIX}\")
      get_filename_component(ICCHECI_PC_PREFIX \"\${ICCHECI_PC_PREFIX}\" ABSOLUTE)
    endif()
    cmake_path(NORMAL_PATH ICCHECI_PC_PREFIX)
    string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" ICCHECI_PC_PREFIX \"\${ICCHECI_PC_PREFIX}\")
    configure_file(\"${_icc_pc}.in\" \"${_icc_pc}\" @ONLY)" COMPONENT dev)
endif()
install(FILES ${_icc_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

unset(_icc_def)
unset(_icc_pcdir)
unset(_icc_pc)
unset(_icc_pc_relocatable)
unset(_icc_rel)

# The Debian packages (CPack), from the components above.
include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
