# The version is set once, by project(VERSION) in the top-level CMakeLists.txt.
# Included right after project(); everything that carries the version is made
# from PROJECT_VERSION here or configured from it elsewhere:
#   <build>/include/iccheci_version.h  ICCHECI_VERSION_* for the header (and so
#                                      IccGetLibraryVersion() and the tools)
#   <build>/version/iccheci.rc         the DLL's version resource (Windows)
# The CMake package, the .pc file, the SONAME, the manual pages, the Python
# package's install and the Debian packages take PROJECT_VERSION directly.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "project(VERSION) must be MAJOR.MINOR.PATCH, not '${PROJECT_VERSION}'")
endif()
set(ICCHECI_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/iccheci_version.h.in
  ${ICCHECI_GENERATED_INCLUDE}/iccheci_version.h @ONLY)
# Every target of the project sees it beside include/iccheci.h.
include_directories(BEFORE ${ICCHECI_GENERATED_INCLUDE})

if(WIN32)
  enable_language(RC)
  set(ICCHECI_RC_FILE ${CMAKE_BINARY_DIR}/version/iccheci.rc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/iccheci.rc.in ${ICCHECI_RC_FILE} @ONLY)
endif()
