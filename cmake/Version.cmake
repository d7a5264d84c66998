# The version is stated once, in include/iccheci.h; the build takes it from
# there. Sets ICCHECI_VERSION ("MAJOR.MINOR.PATCH"), before project().
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/iccheci.h _icc_version_lines
  REGEX "^#define ICCHECI_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
set(ICCHECI_VERSION "")
foreach(_icc_part MAJOR MINOR PATCH)
  if(NOT _icc_version_lines MATCHES "ICCHECI_VERSION_${_icc_part} +([0-9]+)")
    message(FATAL_ERROR "include/iccheci.h does not define ICCHECI_VERSION_${_icc_part}")
  endif()
  list(APPEND ICCHECI_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN ICCHECI_VERSION "." ICCHECI_VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/../include/iccheci.h)
unset(_icc_version_lines)
unset(_icc_part)
