# {fmt} for the Windows build, header-only (FMT_HEADER_ONLY): Debian's own
# package files name Linux paths. Written by scripts/windows-deps.sh.
get_filename_component(_fmt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_fmt_target fmt::fmt fmt::fmt-header-only)
  if(NOT TARGET ${_fmt_target})
    add_library(${_fmt_target} INTERFACE IMPORTED)
    set_target_properties(${_fmt_target} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${_fmt_prefix}/include"
      INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  endif()
endforeach()
unset(_fmt_target)
unset(_fmt_prefix)
