# CLI11 for the Windows build, header-only: Debian's own package files name
# Linux paths. Written by scripts/windows-deps.sh.
get_filename_component(_cli11_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_cli11_prefix}/include")
endif()
unset(_cli11_prefix)
