# The version in the documentation: where a page shows what this build is or
# makes (a tool's --version, the capture's application, an artefact's
# name, project(VERSION)), it is the project's version. Other versions
# (those of the tools that the pages name, or an older iccheci named as
# history, the version that brought an export) are left alone.
#   cmake -DVERSION=X.Y.Z -DSOURCE=DIR -P check_doc_versions.cmake
file(GLOB pages ${SOURCE}/README.md ${SOURCE}/docs/*.md ${SOURCE}/*/README.md)
# What names the version of this build: each with the version in group 2.
set(contexts
  "\"(tool|library)_version\" *: *\"([0-9]+\\.[0-9]+\\.[0-9]+)\""
  "(icctool|iccsim) ([0-9]+\\.[0-9]+\\.[0-9]+)"
  "(iccheci-|Iccheci\\.Net\\.|libiccheci\\.so\\.|libiccheci0_|project\\(iccheci VERSION )([0-9]+\\.[0-9]+\\.[0-9]+)")
set(failures "")
set(count 0)
foreach(page IN LISTS pages)
  file(READ "${page}" text)
  file(RELATIVE_PATH name "${SOURCE}" "${page}")
  foreach(context IN LISTS contexts)
    string(REGEX MATCHALL "${context}" found "${text}")
    foreach(match IN LISTS found)
      string(REGEX REPLACE "${context}" "\\2" v "${match}")
      math(EXPR count "${count} + 1")
      if(NOT v VERSION_EQUAL VERSION)
        string(APPEND failures "\n  ${name}: \"${match}\" names ${v}, not ${VERSION}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "the documentation names other versions than the project's:${failures}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "no page names the project's version where it is expected: is ${SOURCE} the source tree?")
endif()
message(STATUS "the documentation names ${VERSION} in all ${count} places that show this build's version")
