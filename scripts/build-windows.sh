#!/bin/sh
# Builds the Windows programs and unit tests with MinGW-w64 into build-windows, after making
# sure the libraries are built (scripts/windows-deps.sh, a no-op when its cache is complete).
# Arguments go to the configure step, as for the Linux build:
#   sh scripts/build-windows.sh -DTARNEL_RELEASE_BASE_URL=https://localhost:18443
# BUILD_DIR names another build folder.
set -e
cd "$(dirname "$0")/.."
prefix=$(sh scripts/windows-deps.sh | tail -n 1)
build=${BUILD_DIR:-build-windows}
# A build folder configured with another prefix starts afresh: CMake keeps what it found
# there in its cache.
stamp=$build/.windows-deps
fresh=
[ ! -f "$stamp" ] || [ "$(cat "$stamp")" = "$prefix" ] || fresh=--fresh
cmake $fresh -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain.cmake" "$@"
echo "$prefix" >"$stamp"
cmake --build "$build" -j "$(nproc)"
# What a user downloads is the program without its debugging sections: say its size.
if [ -f "$build/tarnel-setup.exe" ]; then
  stripped=$(mktemp)
  x86_64-w64-mingw32-strip -o "$stripped" "$build/tarnel-setup.exe"
  echo "tarnel-setup.exe: $(wc -c <"$stripped") bytes stripped" \
    "(python3 scripts/map-sizes.py $build/tarnel-setup.map says where they go)"
  rm -f "$stripped"
fi
