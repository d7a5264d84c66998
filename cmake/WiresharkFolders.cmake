# Where Wireshark looks for extcaps and for Lua plugins, relative to the
# install prefix, so that the Debian package (prefix /usr) puts iccheci.lua
# and iccheci-extcap where the system's Wireshark finds them with nothing to
# set up, and `cmake --install --prefix DIR` puts them under DIR.
#
# Asked of the Wireshark on the machine, in this order:
#   tshark -G folders      "Global Lua Plugins:" and "Extcap path:", taken
#                          relative to Wireshark's prefix (the parent of its
#                          "Program:" folder);
#   pkg-config wireshark   (libwireshark-dev) plugindir's parent folder for
#                          Lua plugins, and extcap_dir (or libdir's
#                          wireshark/extcap), relative to its prefix.
# With neither, lib/wireshark/plugins and lib/wireshark/extcap under
# CMAKE_INSTALL_LIBDIR, with a message. ICC_WIRESHARK_LUA_DIR and
# ICC_WIRESHARK_EXTCAP_DIR (relative to the prefix, or absolute) override all.
#
# Sets ICC_WIRESHARK_LUA_DIR, ICC_WIRESHARK_EXTCAP_DIR,
# ICC_WIRESHARK_FOLDERS_FROM (what answered) and ICC_WIRESHARK_PREFIX
# (Wireshark's prefix, where they are Wireshark's own folders).
include(GNUInstallDirs)

function(_icc_relative_to prefix path out_var)
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(path MATCHES "^${prefix}/(.+)$")
    set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()

set(_icc_lua "")
set(_icc_extcap "")
set(_icc_from "")
set(_icc_ws_prefix "")
if(NOT CMAKE_CROSSCOMPILING)
  find_program(ICC_TSHARK tshark)
  if(ICC_TSHARK)
    execute_process(COMMAND ${ICC_TSHARK} -G folders OUTPUT_VARIABLE _icc_folders
      ERROR_QUIET RESULT_VARIABLE _icc_rc TIMEOUT 60)
    if(_icc_rc EQUAL 0)
      string(REGEX MATCH "Program:[ \t]*([^\n]*)" _m "${_icc_folders}")
      set(_icc_program "${CMAKE_MATCH_1}")
      string(REGEX MATCH "Global Lua Plugins:[ \t]*([^\n]*)" _m "${_icc_folders}")
      set(_icc_lua_abs "${CMAKE_MATCH_1}")
      string(REGEX MATCH "Extcap path:[ \t]*([^\n]*)" _m "${_icc_folders}")
      set(_icc_extcap_abs "${CMAKE_MATCH_1}")
      get_filename_component(_icc_ws_prefix "${_icc_program}" DIRECTORY)
      if(_icc_ws_prefix AND _icc_lua_abs AND _icc_extcap_abs)
        _icc_relative_to("${_icc_ws_prefix}" "${_icc_lua_abs}" _icc_lua)
        _icc_relative_to("${_icc_ws_prefix}" "${_icc_extcap_abs}" _icc_extcap)
        if(_icc_lua AND _icc_extcap)
          set(_icc_from "tshark -G folders")
        else()
          set(_icc_ws_prefix "")
        endif()
      endif()
    endif()
  endif()
  if(NOT _icc_from)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(ICC_WIRESHARK_PC QUIET wireshark)
      if(ICC_WIRESHARK_PC_FOUND)
        pkg_get_variable(_icc_pc_prefix wireshark prefix)
        pkg_get_variable(_icc_pc_plugins wireshark plugindir)
        pkg_get_variable(_icc_pc_extcap wireshark extcap_dir)
        pkg_get_variable(_icc_pc_libdir wireshark libdir)
        if(NOT _icc_pc_extcap AND _icc_pc_libdir)
          set(_icc_pc_extcap "${_icc_pc_libdir}/wireshark/extcap")
        endif()
        if(_icc_pc_plugins MATCHES "^(.*/plugins)/[0-9]+\\.[0-9]+$")
          set(_icc_pc_plugins "${CMAKE_MATCH_1}")
        endif()
        _icc_relative_to("${_icc_pc_prefix}" "${_icc_pc_plugins}" _icc_lua)
        _icc_relative_to("${_icc_pc_prefix}" "${_icc_pc_extcap}" _icc_extcap)
        if(_icc_lua AND _icc_extcap)
          set(_icc_from "pkg-config wireshark")
          set(_icc_ws_prefix "${_icc_pc_prefix}")
        endif()
      endif()
    endif()
  endif()
endif()
if(NOT _icc_from)
  set(_icc_lua "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins")
  set(_icc_extcap "${CMAKE_INSTALL_LIBDIR}/wireshark/extcap")
  set(_icc_from "no Wireshark found: the usual folders")
  set(_icc_ws_prefix "/usr")
endif()
set(ICC_WIRESHARK_LUA_DIR "${_icc_lua}" CACHE STRING
  "Where iccheci.lua is installed for Wireshark to load by itself (relative to the prefix)")
set(ICC_WIRESHARK_EXTCAP_DIR "${_icc_extcap}" CACHE STRING
  "Where iccheci-extcap is installed for Wireshark to find (relative to the prefix)")
set(ICC_WIRESHARK_FOLDERS_FROM "${_icc_from}")
set(ICC_WIRESHARK_PREFIX "${_icc_ws_prefix}")
