#!/bin/sh
# The built-in demo: a setup carrying a demo payload, installed into a fresh temporary directory
# with a stand-in Windows folder; the log is shown afterwards. Started from a terminal it runs
# windowed, so the install window shows the stages and ends on its success page (press Enter to
# close it); otherwise (under CI, say) it installs silently with /S.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
work=$(mktemp -d /tmp/tarnel-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/payload/tarnel" "$work/tmp"
cp "$top/demo/install.ps1" "$work/payload/install.ps1"
head -c 3000000 /dev/urandom > "$work/payload/tarnel/agent.bin"
(cd "$work/payload" && zip -qr "$work/payload.zip" .)
cp "$build/tarnel-setup" "$work/tarnel-setup.exe"
cat "$work/payload.zip" >> "$work/tarnel-setup.exe"
cp -r "$top/tests/fixtures/SystemRoot" "$work/Windows"

# The window needs a terminal it can draw on and read keys from.
if [ -t 0 ] && [ -t 1 ] && [ -n "${TERM:-}" ] && [ "$TERM" != dumb ]; then
  echo "== tarnel-setup.exe, windowed (payload: install.ps1 and tarnel/agent.bin)"
  echo "   when it has finished, press Enter to close the window"
  set --
else
  echo "== tarnel-setup.exe /S (payload: install.ps1 and tarnel/agent.bin)"
  set -- /S
fi
code=0
TMPDIR="$work/tmp" SystemRoot="$work/Windows" "$work/tarnel-setup.exe" "$@" || code=$?
echo "== exit code: $code"
echo "== $work/tmp/tarnel-setup.log:"
cat "$work/tmp/tarnel-setup.log"
echo "== left in the temporary directory: $(ls "$work/tmp")"
exit "$code"
