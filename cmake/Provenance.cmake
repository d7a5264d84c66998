# What a build records about how it was made, beside what it builds (none of
# it changes a byte of a binary). Included from the top-level CMakeLists.txt
# before the first target.
#
#   <build>/link-maps/<target>.map   the linker's map of every executable and
#                                    shared library: each object and archive
#                                    member that went into it. With the
#                                    compiler's dependency files (<object>.d,
#                                    the headers each object includes) it tells
#                                    what code of others a binary embeds
#                                    (scripts/release/notices.py).
#   <build>/source-commit            the commit of the source tree and whether
#                                    the tree differed from it, written after
#                                    every build of the shipped binaries
#                                    (scripts/release.sh checks it before it
#                                    takes a build that it did not make)

set(ICC_LINK_MAP_DIR ${CMAKE_BINARY_DIR}/link-maps)
file(MAKE_DIRECTORY ${ICC_LINK_MAP_DIR})
# $<TARGET_PROPERTY:NAME> is the name of the target being linked. Static
# libraries are not linked, so they take no link options.
add_link_options("LINKER:-Map=${ICC_LINK_MAP_DIR}/$<TARGET_PROPERTY:NAME>.map")

# The source stamp: written after the binaries that ship are built (the
# function below is called at the end of the top-level CMakeLists.txt), on
# every build, so that it is never older than they are. Nothing depends on it.
function(icc_source_stamp)
  set(_targets "")
  foreach(_t IN LISTS ARGN)
    if(TARGET ${_t})
      list(APPEND _targets ${_t})
    endif()
  endforeach()
  find_package(Git QUIET)
  add_custom_target(icc_source_stamp ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE}
            -DOUT=${CMAKE_BINARY_DIR}/source-commit -P ${CMAKE_SOURCE_DIR}/cmake/SourceStamp.cmake
    COMMENT "Source stamp: the commit these binaries were built from"
    VERBATIM)
  if(_targets)
    add_dependencies(icc_source_stamp ${_targets})
  endif()
endfunction()
