# CMake toolchain for the Windows build: 64-bit Windows, MinGW-w64 GCC with the
# posix thread model, libraries from the prefix this file lies in.
# scripts/windows-deps.sh installs it as <prefix>/toolchain.cmake; use it as
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/toolchain.cmake ...

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The prefix is the directory of this file, whatever it is called.
get_filename_component(TARNEL_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)

# The unsuffixed MinGW names may be the win32 thread model, which lacks
# std::thread and std::mutex in GCC 12: name the posix variants.
set(CMAKE_C_COMPILER /usr/bin/x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/x86_64-w64-mingw32-windres)
# Cached, so that CMake's own search for binutils does not replace them.
set(CMAKE_AR /usr/bin/x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB /usr/bin/x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "ranlib")

# Libraries, headers and package files come only from MinGW's tree and this
# prefix; programs (pkg-config, code generators) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TARNEL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT TARNEL_WINDOWS_DEPS IN_LIST CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_PREFIX_PATH "${TARNEL_WINDOWS_DEPS}")
endif()

# One self-contained .exe: libstdc++, libgcc and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# MinGW's zlib ships an import library (libz.dll.a) beside libz.a, and CMake
# would prefer it.
set(ZLIB_USE_STATIC_LIBS ON)

# ctest (and anything else CMake runs that was built here) goes through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# pkg-config must see this prefix's .pc files only, never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${TARNEL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
