#!/bin/sh
# The Windows program's demo under Wine: tarnel-setup.exe, built with MinGW-w64, carries only
# the release key and installs the stable release silently (/S) from a release server: nginx
# on loopback serving over HTTPS a release that tarnel-release signed and published, with a
# throwaway certificate authority given to the program through SSL_CERT_FILE. The Wine prefix's
# powershell.exe is the test stand-in, which runs demo/windows/install.ps1's echo lines. The
# exit code (the whole 32-bit value), the log and the requests the server answered are shown;
# everything the demo made goes on the way out.
#
#   sh demo/windows.sh    (BUILD_DIR, default build-windows-demo; LINUX_BUILD_DIR, default
#                          build-demo; DEMO_PORT, default 18643)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-windows-demo}
linux=${LINUX_BUILD_DIR:-$top/build-demo}
port=${DEMO_PORT:-18643}
base=https://localhost:$port
server="$top/scripts/loopback-https.sh"
version=1.4.2

work=$(mktemp -d /tmp/tarnel-windows-demo-XXXXXX)
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
cleanup() {
  sh "$server" stop "$work/server" || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# quietly runs a step with its output in the work folder, shown only when it fails.
quietly() {
  "$@" >"$work/step.log" 2>&1 || {
    cat "$work/step.log" >&2
    return 1
  }
}

echo "== building tarnel-setup.exe in $build (release server $base)"
BUILD_DIR=$build quietly sh "$top/scripts/build-windows.sh" -DTARNEL_RELEASE_BASE_URL="$base" \
  -DTARNEL_TESTS=OFF
echo "== building tarnel-release in $linux"
quietly cmake -S "$top" -B "$linux" -G Ninja -DTARNEL_RELEASE_BASE_URL="$base" -DTARNEL_TESTS=OFF
quietly cmake --build "$linux" --target tarnel-release
release="$linux/tarnel-release"

echo "== a Wine prefix whose powershell.exe and shutdown.exe are the stand-ins"
# The server first, away from this script's output, which it would otherwise keep open.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
quietly wineboot -i
system32="$WINEPREFIX/drive_c/windows/system32"
cp "$build/standins/powershell.exe" "$system32/WindowsPowerShell/v1.0/powershell.exe"
cp "$build/standins/shutdown.exe" "$system32/shutdown.exe"

echo "== a throwaway certificate authority, a release key, and release $version as stable"
sh "$server" ca "$work/server"
quietly "$release" keygen "$work/keys"
quietly "$release" publish --chain tarnel --platform windows-amd64 --version "$version" \
  --target stable --key "$work/keys/release.key" --keyring "$work/keys/keyring.pem" \
  --out "$work/site" "$top/demo/windows/install.ps1"

echo "== serving the published tree at $base (nginx)"
sh "$server" start "$work/server" "$work/site" "$port"

echo "== a setup that carries only the release key: tarnel-release pack"
mkdir -p "$work/payload"
cp "$work/keys/keyring.pem" "$work/payload/"
# Release builds ship without their debugging sections.
x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$build/tarnel-setup.exe"
quietly "$release" pack --program "$work/stripped.exe" --folder "$work/payload" \
  --out "$work/tarnel-setup.exe"
size=$(wc -c <"$work/tarnel-setup.exe")
unstripped=$(wc -c <"$build/tarnel-setup.exe")

echo "== wine tarnel-setup.exe /S (payload: keyring.pem; $size bytes packed, $unstripped unstripped)"
code=$(SSL_CERT_FILE="Z:$(echo "$work/server/ca.pem" | tr / '\\')" \
  wine "$build/standins/exitcode.exe" "Z:$(echo "$work/tarnel-setup.exe" | tr / '\\')" /S |
  tr -d '\r')
sh "$server" stop "$work/server"

temp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
echo "== exit code: $code"
printf '== C:\\users\\%s\\Temp\\tarnel-setup.log:\n' "$(id -un)"
cat "$temp/tarnel-setup.log"
echo "== the release server answered:"
awk '{ sub(/^"/, "", $6); print "  " $6, $7, $9 }' "$work/server/access.log"
echo "== left in the temporary directory: $(ls -A "$temp" | grep -v '^tarnel-setup.log$' || true)"
[ "$code" = 0 ]
