# Writes OUT: the commit of SOURCE_DIR and whether the tree differed from it,
#   commit <full hash>|none
#   tree clean|modified
# Run by the target icc_source_stamp (cmake/Provenance.cmake) after each build.
set(_commit none)
set(_tree modified)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
    OUTPUT_VARIABLE _head RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0 AND _head)
    set(_commit "${_head}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=normal
      OUTPUT_VARIABLE _status RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _status STREQUAL "")
      set(_tree clean)
    endif()
  endif()
endif()
file(WRITE "${OUT}" "commit ${_commit}\ntree ${_tree}\n")
