#!/bin/sh
# The online demo: the main job as the published program does it. A setup that carries only the
# release key installs the stable release from a release server: here nginx on loopback, serving
# over HTTPS a release that the release tool signed and published, with a throwaway certificate
# authority. Started from a terminal the setup runs windowed, so the install window shows the
# stages and ends on its success page (press Enter to close it); otherwise (under CI, say) it
# runs silently with /S. It installs into a fresh temporary directory with a stand-in Windows
# folder; its exit code and log are shown afterwards. Everything it makes goes on the
# way out, however it ends.
#
#   sh demo/online.sh    (BUILD_DIR, default build-demo; DEMO_PORT, default 18643)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-demo}
port=${DEMO_PORT:-18643}
base=https://localhost:$port
server="$top/scripts/loopback-https.sh"
version=1.4.2

work=$(mktemp -d /tmp/tarnel-online-demo-XXXXXX)
cleanup() {
  sh "$server" stop "$work/server" || true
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

echo "== building tarnel-setup and tarnel-release in $build (release server $base)"
# libcurl as the program ships with it: static, HTTPS only (built once, then cached).
curl_prefix=$(sh "$top/scripts/linux-deps.sh" 2>"$work/step.log") || {
  cat "$work/step.log" >&2
  exit 1
}
quietly cmake -S "$top" -B "$build" -G Ninja -DTARNEL_RELEASE_BASE_URL="$base" -DTARNEL_TESTS=OFF \
  -DCURL_DIR="$curl_prefix/lib/cmake/CURL"
quietly cmake --build "$build" --target tarnel-setup tarnel-release
release="$build/tarnel-release"

echo "== a throwaway certificate authority, and a certificate for localhost"
sh "$server" ca "$work/server"

echo "== a release key: tarnel-release keygen"
quietly "$release" keygen "$work/keys"

echo "== publishing release $version as stable, its install.ps1 being demo/install.ps1"
"$release" publish --chain tarnel --platform windows-amd64 --version "$version" \
  --target stable --key "$work/keys/release.key" --keyring "$work/keys/keyring.pem" \
  --out "$work/site" "$top/demo/install.ps1" |
  sed "s|$work/||"

echo "== serving the published tree at $base (nginx)"
sh "$server" start "$work/server" "$work/site" "$port"

echo "== a setup that carries only the release key: tarnel-release pack"
mkdir -p "$work/payload" "$work/tmp"
cp "$work/keys/keyring.pem" "$work/payload/"
quietly "$release" pack --program "$build/tarnel-setup" --folder "$work/payload" \
  --out "$work/tarnel-setup.exe"
cp -r "$top/tests/fixtures/SystemRoot" "$work/Windows"

# The window needs a terminal it can draw on and read keys from.
if [ -t 0 ] && [ -t 1 ] && [ -n "${TERM:-}" ] && [ "$TERM" != dumb ]; then
  echo "== tarnel-setup.exe, windowed (payload: keyring.pem); press Enter when it has finished"
  set -- TERM="$TERM" "$work/tarnel-setup.exe"
else
  echo "== tarnel-setup.exe /S (payload: keyring.pem)"
  set -- "$work/tarnel-setup.exe" /S
fi
code=0
env -i PATH="$PATH" TMPDIR="$work/tmp" SystemRoot="$work/Windows" \
  SSL_CERT_FILE="$work/server/ca.pem" DEMO_PAUSE="${DEMO_PAUSE:-0.4}" "$@" || code=$?
sh "$server" stop "$work/server"

echo "== exit code: $code"
echo "== tmp/tarnel-setup.log:"
cat "$work/tmp/tarnel-setup.log"
echo "== the release server answered:"
awk '{ sub(/^"/, "", $6); print "  " $6, $7, $9 }' "$work/server/access.log"
echo "== left in the temporary directory: $(ls -A "$work/tmp")"
exit "$code"
