#!/bin/sh
# Runs a command where the Windows build's tests run: one Wine prefix kept in the Windows build
# folder, one wine server for the whole command, and an X server (Xvfb) for the windows, named
# to the tests in TARNEL_TEST_DISPLAY. scripts/test.sh runs the Windows tests through it; to run
# some by hand after a test run has built everything:
#   sh scripts/under-wine.sh sh -c 'cd build && ctest -L windows -R wine_install'
# BUILD_DIR names another Windows build folder (default build-windows).
set -e
cd "$(dirname "$0")/.."
build=$PWD/${BUILD_DIR:-build-windows}
unset DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The X server picks its display itself and names it on a pipe once it is ready.
pipe="$build/xvfb-display"
rm -f "$pipe" && mkfifo "$pipe"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$pipe" </dev/null >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb' EXIT
read -r display <"$pipe"
rm -f "$pipe"
export TARNEL_TEST_DISPLAY=":$display"
# The server and the prefix's services first, with no test's output: started by a test's
# program, they would keep the output pipe of whatever started it open. The prefix's desktop,
# which wineboot starts, goes on the X server: every window of the prefix needs its driver, and
# a server left from an earlier run may hold a desktop without one, so it goes.
[ -f "$WINEPREFIX/.ready" ] || rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k; kill $xvfb' EXIT
if [ -f "$WINEPREFIX/.ready" ]; then
  DISPLAY=$TARNEL_TEST_DISPLAY wineboot </dev/null >/dev/null 2>&1
else
  DISPLAY=$TARNEL_TEST_DISPLAY wineboot -i </dev/null >/dev/null 2>&1 &&
    touch "$WINEPREFIX/.ready"
fi
# One program stays for the whole command, with no test's output, so that the prefix's desktop
# and services stay too: Wine ends them once the last program of the prefix has ended, and a
# test's program that started them again would leave them holding its output pipe.
DISPLAY=$TARNEL_TEST_DISPLAY wine "$build/standins/windowprobe.exe" --hold \
  </dev/null >/dev/null 2>&1 &
"$@"
