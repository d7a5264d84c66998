# Run by CPack (CPACK_PRE_BUILD_SCRIPTS, set in cmake/Package.cmake) after it
# has staged each component's files under <CPACK_TEMPORARY_DIRECTORY>/<component>
# and before it makes the .deb files. Adds what Debian asks of every package:
#   usr/share/doc/<package>/copyright            the licences, in Debian's format:
#                                                iccheci's and those of the
#                                                code its binaries embed
#   usr/share/doc/<package>/changelog.Debian.gz  one entry for this version
# and compresses the manual pages. In the dev package the upstream changes
# become changelog.gz and the licence file gives way to copyright. Dates come
# from SOURCE_DATE_EPOCH (string(TIMESTAMP) reads it), gzip writes no name or
# time, so that two runs give the same bytes.
find_program(_icc_gzip gzip REQUIRED)
find_program(_icc_python python3 REQUIRED)
set(_icc_src "${CPACK_ICCHECI_SOURCE_DIR}")
string(TIMESTAMP _icc_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

function(icc_gzip file out)
  execute_process(COMMAND ${_icc_gzip} -n -9 -c "${file}" OUTPUT_FILE "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

foreach(_icc_comp IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${_icc_comp}" _icc_up)
  set(_icc_pkg "${CPACK_DEBIAN_${_icc_up}_PACKAGE_NAME}")
  set(_icc_root "${CPACK_TEMPORARY_DIRECTORY}/${_icc_comp}")
  set(_icc_doc "${_icc_root}/usr/share/doc/${_icc_pkg}")
  file(MAKE_DIRECTORY "${_icc_doc}")
  # iccheci's own licence and, for the binaries that embed code of others,
  # a stanza with theirs: what the build's link maps and headers show
  # (scripts/release/notices.py, which fails on code it cannot name).
  execute_process(COMMAND "${_icc_python}" "${_icc_src}/scripts/release/notices.py" debian-copyright
                          "${_icc_doc}/copyright" "${CPACK_ICCHECI_BINARY_DIR}" "${_icc_root}"
                  RESULT_VARIABLE _icc_rc OUTPUT_VARIABLE _icc_out ERROR_VARIABLE _icc_err)
  if(NOT _icc_rc EQUAL 0)
    message(FATAL_ERROR "the copyright file of ${_icc_pkg}: ${_icc_out}${_icc_err}")
  endif()
  file(WRITE "${_icc_doc}/changelog.Debian" "${_icc_pkg} (${CPACK_ICCHECI_DEB_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}; the changes are in CHANGELOG.md of the
    sources.

 -- ${CPACK_PACKAGE_CONTACT}  ${_icc_date}
")
  icc_gzip("${_icc_doc}/changelog.Debian" "${_icc_doc}/changelog.Debian.gz")
  file(REMOVE "${_icc_doc}/changelog.Debian")
  set(_icc_updoc "${_icc_root}/usr/share/doc/iccheci")
  if(EXISTS "${_icc_updoc}/CHANGELOG.md")
    icc_gzip("${_icc_updoc}/CHANGELOG.md" "${_icc_doc}/changelog.gz")
    file(REMOVE "${_icc_updoc}/CHANGELOG.md" "${_icc_updoc}/LICENSE")
    file(GLOB _icc_left "${_icc_updoc}/*")
    if(NOT _icc_left)
      file(REMOVE_RECURSE "${_icc_updoc}")
    endif()
  endif()
  file(GLOB_RECURSE _icc_pages "${_icc_root}/usr/share/man/*.[1-9]")
  foreach(_icc_page IN LISTS _icc_pages)
    icc_gzip("${_icc_page}" "${_icc_page}.gz")
    file(REMOVE "${_icc_page}")
  endforeach()
endforeach()

# Every staged file and directory gets the time of SOURCE_DATE_EPOCH.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
    RESULT_VARIABLE _icc_rc)
  if(NOT _icc_rc EQUAL 0)
    message(FATAL_ERROR "could not set the staged files' times")
  endif()
endif()
