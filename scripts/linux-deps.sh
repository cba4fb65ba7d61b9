#!/bin/sh
# Builds the libcurl of the Linux build from Debian's source package: static, HTTP and HTTPS
# only, with the system's OpenSSL and zlib, into a prefix outside the checkout kept as a cache,
# and prints that prefix:
#
#   prefix=$(sh scripts/linux-deps.sh)
#   cmake -S . -B build -DCURL_DIR="$prefix/lib/cmake/CURL"
#
# Debian's libcurl brings some twenty shared libraries for protocols, name and authentication
# schemes the setup never uses (LDAP, SSH, RTMP, Kerberos, GnuTLS beside OpenSSL, whose
# constructor loads p11-kit); loading them costs the program about 4.5 MiB of resident memory.
# This libcurl is built as the Windows one is (scripts/windows-deps.sh), with OpenSSL for TLS.
#
# Run as root on Debian 12: it installs the packages it needs with apt-get, adds deb-src entries
# for Debian's archive if apt has none (scripts/apt-deb-src.sh), and reaches nothing but
# Debian's archive.
# The prefix is ${TARNEL_CACHE_DIR:-/var/cache/tarnel}/linux-deps-<key>, where <key> hashes
# this script, deps-common.sh, the curl source version and the versions of the compiler and
# library packages it uses. When that prefix is complete the script only prints it. Progress
# goes to standard error; standard output carries the prefix only.

# Lists of packages are space-separated words, expanded unquoted on purpose.
# shellcheck disable=SC2086
set -eu

NAME=linux-deps
HERE=$(cd "$(dirname "$0")" && pwd)
SELF=$HERE/$(basename "$0")
CACHE_DIR=${TARNEL_CACHE_DIR:-/var/cache/tarnel}
JOBS=2 # the machine has two cores, shared with other builds

PACKAGES="gcc cmake ninja-build dpkg-dev libssl-dev zlib1g-dev ca-certificates"
# Packages compiled or linked in: a new version of any of them makes a new key.
KEY_PACKAGES="gcc libc6-dev libssl-dev zlib1g-dev"
# The source version known to build here, tried when a newer one listed in the index is not
# served (seen with security updates).
CURL_KNOWN=7.88.1-10+deb12u15

unset CFLAGS CPPFLAGS LDFLAGS LIBS MAKEFLAGS MFLAGS
export LC_ALL=C

# shellcheck source=scripts/deps-common.sh
. "$HERE/deps-common.sh"

resolve_versions() {
  CURL_CANDIDATES=$(source_candidates curl "$CURL_KNOWN")
}

compute_key() {
  {
    cat "$SELF" "$HERE/deps-common.sh"
    echo "curl=$(first $CURL_CANDIDATES)"
    dpkg-query -W -f='${Package}=${Version}\n' $KEY_PACKAGES
  } | sha256sum | cut -c1-12
}

build_curl() {
  # Debian's own trust store, as Debian's libcurl names it; position-independent code, as the
  # program is.
  cmake -S "$WORK/src/curl" -B "$WORK/build/curl" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$STAGE" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
  cmake --build "$WORK/build/curl" -j "$JOBS"
  cmake --install "$WORK/build/curl"
}

build_into_stage() {
  step sources fetch_source curl $CURL_CANDIDATES
  log "source: curl=$FETCHED"
  step curl build_curl
  {
    echo "# What $PREFIX was built from (scripts/linux-deps.sh)"
    echo "key=$KEY"
    echo "source curl=$FETCHED"
    dpkg-query -W -f='package ${Package}=${Version}\n' $KEY_PACKAGES
  } >"$STAGE/VERSIONS"
}

deps_main
