#!/bin/sh
# Builds the Linux stand-in plainly and with AddressSanitizer + UndefinedBehaviorSanitizer,
# checks the sources' formatting and names, and runs every test in both builds; builds the fuzz
# targets with clang and runs each for a few seconds on its seed corpus; builds the test
# programs of the code that runs threads (unpacking, fetching, expanding, the window) with
# ThreadSanitizer and runs them; then builds the Windows program with MinGW-w64 and runs its
# unit tests under Wine, and runs the online installs of both programs against a release server
# on loopback, and the Windows program's window under Wine on an X server (Xvfb).
set -e
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Every build here makes warnings errors (TARNEL_WERROR); a user's own build only shows them.
# The online install tests run the programs against a release server on loopback, so the test
# builds name it as their release server (the demo builds its own); the Wine tests run the
# Windows build's setup, packed by the Linux build's release tool.
release=https://localhost:18443
# libcurl as the program ships with it: static, HTTPS only (scripts/linux-deps.sh, a no-op when
# its cache is complete). Its standard output is the prefix alone, and its failure stops the run
# here: CMake would otherwise fall back to Debian's libcurl without a word.
curl="-DCURL_DIR=$(sh scripts/linux-deps.sh)/lib/cmake/CURL"
cmake -S . -B build -G Ninja -DTARNEL_WERROR=ON -DTARNEL_RELEASE_BASE_URL="$release" "$curl" \
  -DTARNEL_WINDOWS_BUILD_DIR="$PWD/build-windows"
cmake --build build -j "$jobs"
sh scripts/lint.sh build
(cd build && ctest --output-on-failure -j "$jobs" -LE windows)
# The fuzz targets, each run briefly on its checked-in corpus: a crash or a broken property
# fails the run (fuzz/run.sh runs one target for longer).
cmake -S . -B build-fuzz -G Ninja -DTARNEL_WERROR=ON -DTARNEL_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
for target in payload manifest keyring expand gunzip text; do
  sh fuzz/run.sh "$target" 4 >"build-fuzz/$target-smoke.log" 2>&1 || {
    tail -n 40 "build-fuzz/$target-smoke.log" >&2
    echo "fuzz: $target failed; its input is in build-fuzz/fuzz-crashes/$target/" >&2
    exit 1
  }
done
cmake -S . -B build-sanitize -G Ninja -DTARNEL_WERROR=ON -DTARNEL_SANITIZE=ON \
  -DTARNEL_RELEASE_BASE_URL="$release" "$curl"
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")
cmake -S . -B build-thread -G Ninja -DTARNEL_WERROR=ON -DTARNEL_SANITIZE=thread "$curl"
cmake --build build-thread -j "$jobs" --target thread_tests
(cd build-thread && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs")

# The Windows build: its libraries come from a cache outside the checkout (built once from
# Debian's sources), and its release server is the loopback one of the online tests.
sh scripts/build-windows.sh -DTARNEL_WERROR=ON -DTARNEL_RELEASE_BASE_URL="$release"

# Under Wine: the Windows unit tests and the Windows program's installs share one prefix kept in
# the Windows build folder, with one wine server for the whole run.
# Twice in many full runs a Windows unit test program ended at once with no output under Wine,
# and passed when run again: the failed ones get one more run, announced, so that it shows.
sh scripts/under-wine.sh sh -ec "
  cd build-windows
  if ! ctest --output-on-failure -j $jobs; then
    echo 'test.sh: RERUN: Windows unit tests failed under Wine; running the failed ones again' >&2
    ctest --output-on-failure --rerun-failed
  fi
  cd ../build && ctest --output-on-failure -L windows"
