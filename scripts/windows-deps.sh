#!/bin/sh
# Builds the libraries of the Windows build (64-bit, MinGW-w64 GCC with the
# posix thread model, all static) from Debian's source packages, into a prefix
# outside the checkout that is kept as a cache, and prints that prefix:
#
#   prefix=$(sh scripts/windows-deps.sh | tail -n 1)
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain.cmake"
#
# Run as root on Debian 12: it installs the packages it needs with apt-get,
# adds deb-src entries for Debian's archive if apt has none
# (scripts/apt-deb-src.sh), and reaches nothing but Debian's archive. The prefix is
#   ${TARNEL_CACHE_DIR:-/var/cache/tarnel}/windows-deps-<key>
# where <key> hashes this script, deps-common.sh, the files under scripts/windows-deps/, the
# source versions it builds and the versions of the toolchain and header
# packages it uses. When that prefix is complete the script only prints it.
# Progress goes to standard error; standard output carries the prefix only.
#
# The prefix holds libsodium (minimal), libcurl (Schannel), libzstd (decoder
# only), libdeflate, Boost.JSON, GoogleTest/GMock, the headers of {fmt}, CLI11 and Boost,
# CMake package files for them, toolchain.cmake and VERSIONS.

# Lists of packages and versions are space-separated words, expanded unquoted
# on purpose (none holds glob characters).
# shellcheck disable=SC2086
set -eu

NAME=windows-deps
HERE=$(cd "$(dirname "$0")" && pwd)
SELF=$HERE/$(basename "$0")
ASSETS=$HERE/windows-deps
CACHE_DIR=${TARNEL_CACHE_DIR:-/var/cache/tarnel}
JOBS=2 # the machine has two cores, shared with other builds

TRIPLE=x86_64-w64-mingw32
CC=/usr/bin/$TRIPLE-gcc-posix
CXX=/usr/bin/$TRIPLE-g++-posix
AR=/usr/bin/$TRIPLE-gcc-ar-posix
RANLIB=/usr/bin/$TRIPLE-gcc-ranlib-posix
WINDRES=/usr/bin/$TRIPLE-windres

PACKAGES="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev cmake ninja-build make
  perl pkg-config dpkg-dev autoconf automake libtool libboost-json1.81-dev
  libfmt-dev libcli11-dev libgtest-dev libgmock-dev"
# Packages whose files are compiled into or copied to the prefix, or that
# write a library's build scripts (autoconf, automake, libtool): a new
# version of any of them makes a new key.
KEY_PACKAGES="gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev libz-mingw-w64-dev autoconf automake libtool
  libboost1.81-dev libboost-json1.81-dev libfmt-dev libcli11-dev googletest"
# Source versions known to build here, tried when a newer source listed in
# the index is not served (seen with security updates).
LIBSODIUM_KNOWN=1.0.18-1+deb12u1
CURL_KNOWN=7.88.1-10+deb12u15
ZSTD_KNOWN=1.5.4+dfsg2-5
LIBDEFLATE_KNOWN=1.14-1

# The caller's flags are meant for Linux builds; make -jN from a parent make
# would override ours.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS MAKEFLAGS MFLAGS PKG_CONFIG_PATH
export LC_ALL=C

# shellcheck source=scripts/deps-common.sh
. "$HERE/deps-common.sh"

# --- Versions and the key ---------------------------------------------------

resolve_versions() {
  LIBSODIUM_CANDIDATES=$(source_candidates libsodium "$LIBSODIUM_KNOWN")
  CURL_CANDIDATES=$(source_candidates curl "$CURL_KNOWN")
  ZSTD_CANDIDATES=$(source_candidates libzstd "$ZSTD_KNOWN")
  LIBDEFLATE_CANDIDATES=$(source_candidates libdeflate "$LIBDEFLATE_KNOWN")
}

# The key changes with this script, its files, the newest source versions in
# the index (the ones tried first) and the packages copied or compiled in.
compute_key() {
  {
    cat "$SELF" "$HERE/deps-common.sh"
    (cd "$ASSETS" && find . -type f | sort | while read -r f; do
      echo "== $f"
      cat "$f"
    done)
    echo "libsodium=$(first $LIBSODIUM_CANDIDATES)"
    echo "curl=$(first $CURL_CANDIDATES)"
    echo "libzstd=$(first $ZSTD_CANDIDATES)"
    echo "libdeflate=$(first $LIBDEFLATE_CANDIDATES)"
    dpkg-query -W -f='${Package}=${Version}\n' $KEY_PACKAGES
  } | sha256sum | cut -c1-12
}

# --- Sources ----------------------------------------------------------------

fetch_sources() {
  fetch_source libsodium $LIBSODIUM_CANDIDATES
  LIBSODIUM_USED=$FETCHED
  fetch_source curl $CURL_CANDIDATES
  CURL_USED=$FETCHED
  fetch_source libzstd $ZSTD_CANDIDATES
  ZSTD_USED=$FETCHED
  fetch_source libdeflate $LIBDEFLATE_CANDIDATES
  LIBDEFLATE_USED=$FETCHED
}

# --- Builds -----------------------------------------------------------------

# write_pc NAME DESCRIPTION VERSION LIBS [PRIVATE_LIBS]
write_pc() {
  cat >"$STAGE/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $2
Version: $3
Libs: -L\${libdir} $4
Libs.private: ${5:-}
Cflags: -I\${includedir}
EOF
}

build_libsodium() {
  cd "$WORK/src/libsodium"
  # Debian's source has no configure script. The minimal build keeps what the
  # setup calls (Ed25519) and leaves out the rest; one section per function
  # and object lets the program's link drop what it does not reach.
  autoreconf -fi
  ./configure --host="$TRIPLE" --prefix="$STAGE" --disable-shared --enable-minimal \
    CC="$CC" AR="$AR" RANLIB="$RANLIB" \
    CFLAGS="-O2 -ffunction-sections -fdata-sections"
  make -j"$JOBS"
  make install
  rm -f "$STAGE/lib/libsodium.la"
}

build_zstd() {
  # Decoder only: the program unpacks and never compresses.
  make -C "$WORK/src/libzstd/lib" -j"$JOBS" libzstd.a CC="$CC" AR="$AR" \
    ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0 ZSTD_LIB_DEPRECATED=0 \
    ZSTD_LEGACY_SUPPORT=0
  cp "$WORK/src/libzstd/lib/libzstd.a" "$STAGE/lib/"
  cp "$WORK/src/libzstd/lib/zstd.h" "$WORK/src/libzstd/lib/zstd_errors.h" "$STAGE/include/"
  write_pc libzstd "Zstandard, decoder only" "$(upstream "$ZSTD_USED")" -lzstd
}

build_libdeflate() {
  # Its Makefile names the static library of a MinGW build libdeflatestatic.lib.
  make -C "$WORK/src/libdeflate" -j"$JOBS" libdeflatestatic.lib CC="$CC" AR="$AR"
  cp "$WORK/src/libdeflate/libdeflatestatic.lib" "$STAGE/lib/libdeflate.a"
  cp "$WORK/src/libdeflate/libdeflate.h" "$STAGE/include/"
  write_pc libdeflate "Whole-buffer DEFLATE" "$(upstream "$LIBDEFLATE_USED")" -ldeflate
}

# cmake_build SOURCE BUILD OPTION...: configures with the prefix's toolchain,
# builds and installs into the prefix.
cmake_build() {
  src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$STAGE/toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX="$STAGE" -DCMAKE_INSTALL_LIBDIR=lib "$@"
  cmake --build "$build" -j "$JOBS"
  cmake --install "$build"
}

build_curl() {
  # HTTP and HTTPS through Windows' own TLS (Schannel) and its certificate
  # store; zlib from MinGW's tree; everything else off.
  cmake_build "$WORK/src/curl" "$WORK/build/curl" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  # A shell script describing a Windows library is of no use on either side.
  rm -f "$STAGE/bin/curl-config"
  rmdir "$STAGE/bin" 2>/dev/null || true
}

build_gtest() {
  cmake_build /usr/src/googletest "$WORK/build/googletest" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_boost_json() {
  # Boost's headers are 180 MB: link them rather than copy. Only this link
  # into /usr/include, never -I/usr/include, whose glibc headers would
  # shadow MinGW's.
  ln -s /usr/include/boost "$STAGE/include/boost"
  echo '#include <boost/json/src.hpp>' >"$WORK/build/boost_json.cpp"
  # Boost records source locations (__FILE__): name the final prefix.
  "$CXX" -std=c++23 -O2 -DNDEBUG -DBOOST_JSON_NO_LIB -I"$STAGE/include" \
    -ffile-prefix-map="$STAGE=$PREFIX" \
    -c "$WORK/build/boost_json.cpp" -o "$WORK/build/boost_json.o"
  "$AR" rcs "$STAGE/lib/libboost_json.a" "$WORK/build/boost_json.o"
}

# install_package_files DIR TEMPLATE CONFIG_VERSION_FILE VERSION
install_package_files() {
  dir=$STAGE/lib/cmake/$1
  mkdir -p "$dir"
  sed "s/@VERSION@/$4/g" "$ASSETS/$2" >"$dir/${2%.in}"
  sed "s/@VERSION@/$4/g" "$ASSETS/package-version.cmake.in" >"$dir/$3"
}

# Header-only libraries and package files for those whose Debian package
# files name Linux paths.
install_headers_and_package_files() {
  cp -R /usr/include/fmt /usr/include/CLI "$STAGE/include/"
  install_package_files fmt fmt-config.cmake fmt-config-version.cmake \
    "$(upstream "$(package_version libfmt-dev)")"
  install_package_files CLI11 CLI11Config.cmake CLI11ConfigVersion.cmake \
    "$(upstream "$(package_version libcli11-dev)")"
  install_package_files Boost BoostConfig.cmake.in BoostConfigVersion.cmake \
    "$(upstream "$(package_version libboost1.81-dev)")"
}

write_versions() {
  {
    echo "# What $PREFIX was built from (scripts/windows-deps.sh)"
    echo "key=$KEY"
    echo "source libsodium=$LIBSODIUM_USED"
    echo "source curl=$CURL_USED"
    echo "source libzstd=$ZSTD_USED"
    echo "source libdeflate=$LIBDEFLATE_USED"
    dpkg-query -W -f='package ${Package}=${Version}\n' $KEY_PACKAGES
  } >"$STAGE/VERSIONS"
}

build_into_stage() {
  cp "$ASSETS/toolchain.cmake" "$STAGE/" # first: the CMake builds use it
  step sources fetch_sources
  log "sources: libsodium=$LIBSODIUM_USED curl=$CURL_USED libzstd=$ZSTD_USED libdeflate=$LIBDEFLATE_USED"
  step libsodium build_libsodium
  step zstd build_zstd
  step libdeflate build_libdeflate
  step curl build_curl
  step boost-json build_boost_json
  step googletest build_gtest
  step headers install_headers_and_package_files
  write_versions
}

deps_main
