# The Debian packages, made by CPack's DEB generator from the install
# components (cmake/Install.cmake): `cpack -G DEB` in a Linux build configured
# with the prefix /usr (scripts/release.sh does this). Included from
# Install.cmake. Whatever a rule installs under a component lands in its
# package, with no list of files here.
#
#   component  package           contents
#   runtime    libiccheci0       libiccheci.so.0 and its file; symbols file
#   dev        libiccheci-dev    headers, .so, .a, CMake package, .pc
#   tools      iccheci-tools     icctool, iccsim, manual pages and the rest
#   python     python3-iccheci   the package in lib/python3/dist-packages
#   doc        iccheci-doc       the HTML reference (Architecture: all)
#
# The reference is a package of its own, which the other three suggest: it
# serves the users of each (C and C++ hosts, icctool, whose manual page points
# at it, and Python, whose reference is part of it), who need not install
# the development files to read it, and it is the same for every architecture.
if(WIN32)
  return()
endif()

set(ICCHECI_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
set(ICCHECI_DEB_VERSION "${PROJECT_VERSION}-${ICCHECI_DEB_REVISION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME iccheci)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the iccheci developers")
set(CPACK_PACKAGE_CONTACT "iccheci developers <iccheci-devel@lists.example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_COMPONENTS_ALL runtime dev tools python doc)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ICCHECI_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libiccheci0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file beside the symbols file: libiccheci0 (>= version) for tools
# that read only shlibs.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"client library for the firmware clock controller over HECI
iccheci builds one request of the platform firmware's clock controller (ICC)
per call, sends it over a HECI device or the local stub pipe, checks the
response and hands its fields back, with a status for every call.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libiccheci-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libiccheci0 (= ${ICCHECI_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS iccheci-doc)
set(CPACK_DEBIAN_DEV_DESCRIPTION
"client library for the firmware clock controller (development files)
iccheci builds one request of the platform firmware's clock controller (ICC)
per call, sends it over a HECI device or the local stub pipe, checks the
response and hands its fields back, with a status for every call.

This package holds the C header, the C++ wrapper, the static library, the
CMake package (find_package(iccheci)) and the pkg-config file (pkg-config
iccheci). The HTML reference is in the package iccheci-doc
(/usr/share/doc/iccheci/html/index.html).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME iccheci-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libiccheci.so.0 in the build (its package is named
# below); everything else the tools link comes from the system's packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libiccheci0 (= ${ICCHECI_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS iccheci-doc)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"host tool and simulator for the firmware clock controller
icctool sends each command of the platform firmware's clock controller (ICC)
through the iccheci library, with text or JSON output and batches; iccsim
answers as the firmware would, over the stub pipe and a simulated HECI
device, so that host tools can be tested without the hardware. The HTML
reference is in the package iccheci-doc
(/usr/share/doc/iccheci/html/index.html).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-iccheci)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libiccheci0 (>= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS iccheci-doc)

set(CPACK_DEBIAN_DOC_PACKAGE_NAME iccheci-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_DESCRIPTION
"reference of the iccheci library, its bindings and tools
iccheci builds one request of the platform firmware's clock controller (ICC)
per call, sends it over a HECI device or the local stub pipe, checks the
response and hands its fields back, with a status for every call.

This package holds the HTML reference, /usr/share/doc/iccheci/html/index.html:
first steps with the packages, the rules every call shares, each export of
the C interface, the C++ wrapper, the Python and .NET bindings, icctool and
iccsim, recordings and captures.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"Python access to the iccheci library
The iccheci package calls the iccheci library through ctypes: one method per
command of the platform firmware's clock controller (ICC), over a HECI
device or the local stub pipe, with exceptions for failures. An example
session is /usr/share/doc/iccheci/examples/python/stub_session.py; the
package's reference is part of the HTML reference in the package iccheci-doc
(/usr/share/doc/iccheci/html/python/index.html).")

# The symbols file of libiccheci0 (abi/libiccheci0.symbols without its
# comments), and the ldconfig trigger that a shared library needs.
file(STRINGS ${CMAKE_SOURCE_DIR}/abi/libiccheci0.symbols _icc_symbols REGEX "^[^#]|^#MINVER#")
list(JOIN _icc_symbols "\n" _icc_symbols)
set(_icc_debian ${CMAKE_BINARY_DIR}/package/debian)
file(WRITE ${_icc_debian}/symbols "${_icc_symbols}\n")
file(WRITE ${_icc_debian}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_icc_debian}/symbols ${_icc_debian}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/abi/libiccheci0.symbols)

# After CPack has staged each package's files: the copyright and Debian
# changelog that every package carries, and compressed manual pages.
set(ICCHECI_DEB_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianFiles.cmake)
set(CPACK_ICCHECI_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_ICCHECI_BINARY_DIR ${CMAKE_BINARY_DIR})
set(CPACK_ICCHECI_DEB_VERSION ${ICCHECI_DEB_VERSION})

include(CPack)
unset(_icc_symbols)
unset(_icc_debian)
