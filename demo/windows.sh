#!/bin/sh
# The Windows program's demo under Wine: tarnel-setup.exe, built with MinGW-w64, packed with
# only the release key and signed with osslsigncode (a throwaway code-signing certificate),
# installs the stable release from a release server: nginx on loopback serving over HTTPS a
# release that tarnel-release signed and published, with a throwaway certificate authority given
# to the program through SSL_CERT_FILE. The Wine prefix's powershell.exe is the test stand-in,
# which runs demo/windows/install.ps1's lines. The setup runs twice: first with its window on a
# virtual X display (Xvfb), where each page it passes through is kept as a screenshot and the
# Close button is clicked with xdotool; then silently (/S). The exit codes (the whole 32-bit
# value), the log and the requests the server answered are shown; the screenshots stay in the
# build folder, everything else the demo made goes on the way out.
#
#   sh demo/windows.sh    (BUILD_DIR, default build-windows-demo; LINUX_BUILD_DIR, default
#                          build-demo; DEMO_PORT, default 18643; DOCS_DIR, when set, also gets
#                          the installing and success pages, as the README's docs/ holds them)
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
xvfb=
cleanup() {
  sh "$server" stop "$work/server" || true
  wineserver -k 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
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

echo "== a virtual X display (Xvfb) for the window"
# The server picks a free display itself and names it on a pipe once it is ready.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
read -r display <"$work/display"
export DISPLAY=":$display"

echo "== a Wine prefix whose powershell.exe and shutdown.exe are the stand-ins"
# The server first, away from this script's output, which it would otherwise keep open.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
quietly wineboot -i
# Windows without a window manager's frame close at once; managed ones take two seconds.
quietly wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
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

echo "== signing it with a throwaway code-signing certificate: osslsigncode sign"
(
  cd "$work/server"
  printf 'basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n' >signing.ext
  quietly openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj '/CN=Tarnel Demo Signing' -keyout signing.key -out signing.csr
  quietly openssl x509 -req -in signing.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile signing.ext -out signing.pem
)
mv "$work/tarnel-setup.exe" "$work/unsigned.exe"
quietly osslsigncode sign -certs "$work/server/signing.pem" -key "$work/server/signing.key" \
  -n "Tarnel Setup" -in "$work/unsigned.exe" -out "$work/tarnel-setup.exe"
quietly osslsigncode verify -CAfile "$work/server/ca.pem" -in "$work/tarnel-setup.exe"
size=$(wc -c <"$work/tarnel-setup.exe")
stripped=$(wc -c <"$work/stripped.exe")
echo "   signed and verified: $size bytes (the stripped program alone: $stripped)"

# windows turns a path into the one Wine's Z: drive gives it.
windows() { echo "Z:$1" | tr / '\\'; }
setup() {
  SSL_CERT_FILE=$(windows "$work/server/ca.pem") \
    wine "$build/standins/exitcode.exe" "$(windows "$work/tarnel-setup.exe")" "$@" | tr -d '\r'
}
# page TEXT waits until the setup's window shows TEXT in a control, and prints what the window
# shows, as windowprobe.exe tells it: "window LEFT TOP RIGHT BOTTOM", then a line a control.
page() {
  for _ in $(seq 1 300); do
    shown=$(wine "$build/standins/windowprobe.exe" "Tarnel Setup" 2>/dev/null | tr -d '\r') &&
      printf '%s\n' "$shown" | awk -F '\t' -v text="$1" '$2 == 1 && $6 == text { found = 1 }
        END { exit !found }' && printf '%s\n' "$shown" && return 0
    sleep 0.2
  done
  echo "the window never showed \"$1\"" >&2
  return 1
}
# shoot SHOWN NAME keeps the window that SHOWN describes as $shots/NAME.png.
shoot() {
  crop=$(printf '%s\n' "$1" | awk 'NR == 1 { print $4 - $2 "x" $5 - $3 "+" $2 "+" $3 }')
  xwd -root -silent | convert xwd:- -crop "$crop" +repage "$shots/$2.png"
  [ -z "${DOCS_DIR:-}" ] || cp "$shots/$2.png" "$DOCS_DIR/$2.png"
  echo "   $shots/$2.png"
}
# click SHOWN TEXT clicks the middle of the control with TEXT.
click() {
  at=$(printf '%s\n' "$1" | awk -F '\t' -v text="$2" '$6 == text { split($5, r, " ");
    print int((r[1] + r[3]) / 2), int((r[2] + r[4]) / 2); exit }')
  # shellcheck disable=SC2086 # x and y
  xdotool mousemove --sync $at click 1
}

echo "== wine tarnel-setup.exe, with its window on the virtual display; the pages it showed:"
shots="$build/screenshots"
rm -rf "$shots" && mkdir -p "$shots"
setup >"$work/windowed.code" &
windowed=$!
# The script waits at the network adapter for C:\tarnel-demo-go, so the page can be kept.
shown=$(page "Adding Tarnel's network adapter ...")
shoot "$shown" installing
touch "$WINEPREFIX/drive_c/tarnel-demo-go"
shown=$(page "&Close")
shoot "$shown" installed
click "$shown" "&Close"
wait "$windowed"
echo "== exit code of the windowed run: $(cat "$work/windowed.code")"

echo "== wine tarnel-setup.exe /S (payload: keyring.pem)"
code=$(setup /S)
sh "$server" stop "$work/server"

temp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
echo "== exit code: $code"
printf '== C:\\users\\%s\\Temp\\tarnel-setup.log:\n' "$(id -un)"
cat "$temp/tarnel-setup.log"
echo "== the release server answered:"
awk '{ sub(/^"/, "", $6); print "  " $6, $7, $9 }' "$work/server/access.log"
echo "== left in the temporary directory: $(ls -A "$temp" | grep -v '^tarnel-setup.log$' || true)"
[ "$code" = 0 ] && [ "$(cat "$work/windowed.code")" = 0 ]
