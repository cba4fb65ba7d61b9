#!/bin/sh
# Builds plainly and with AddressSanitizer + UndefinedBehaviorSanitizer, checks the sources'
# formatting and names, and runs every test in both builds; then builds the test programs of
# the code that runs threads (unpacking, fetching, expanding, the window) with ThreadSanitizer
# and runs them.
set -e
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
sh scripts/lint.sh build
(cd build && ctest --output-on-failure -j "$jobs")
cmake -S . -B build-sanitize -G Ninja -DTARNEL_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")
cmake -S . -B build-thread -G Ninja -DTARNEL_SANITIZE=thread
cmake --build build-thread -j "$jobs" --target thread_tests
(cd build-thread && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs")
# The online install tests run the program against a release server on loopback, so they need
# a build whose release server URL names it; the other builds skip them.
cmake -S . -B build-online -G Ninja -DTARNEL_RELEASE_BASE_URL=https://localhost:18443
cmake --build build-online -j "$jobs" --target tarnel-setup tarnel-release online_install_test
(cd build-online && ctest --output-on-failure -R OnlineInstall)
