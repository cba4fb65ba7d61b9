#!/bin/sh
# The end-to-end benchmarks: the built setup program, run silently as a user's deployment tool
# would run it, against the tools a user would compare it with. Each round runs both commands,
# alternating which goes first; the figures are the medians of the rounds, their ratio, and the
# setup's peak resident memory from /usr/bin/time -f %M (taken from a shell, so that no parent's
# own memory is counted in the child's).
#
#   payload  a silent install from a setup that carries 128 MiB of real program files and
#            libraries copied from this machine (and a trivial install.ps1), against
#            `unzip -q -d DIR` of the same archive (targets: 3x faster, under 32 MiB)
#   online   a silent install from a setup that carries only the release key, whose stable
#            release's install.ps1 is 512 MiB, served by nginx on loopback HTTPS, against
#            `curl -s -o f URL && sha256sum f` (targets: 2.5x faster, under 16 MiB)
#
#   wine     the payload benchmark with the Windows program under Wine (Wine's start included;
#            the peak RSS is Wine's process's): figures that show nothing in the Windows build is
#            pathologically slow, not Windows' figures
#
#   sh bench/setup_bench.sh [payload|online|wine]...   (payload and online when none is named)
#
# BUILD_DIR (default build) holds the program for `payload`; ONLINE_BUILD_DIR (default build,
# as scripts/test.sh makes it) one whose release server URL is https://localhost:PORT, for
# `online`, which serves on that port. ROUNDS (default 7), BENCH_DIR
# (default /tmp) for the work folder; WINDOWS_BUILD_DIR (default build-windows, with the Wine
# prefix the tests made in it) for `wine`; everything made there goes on the way out.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
online_build=${ONLINE_BUILD_DIR:-$top/build}
windows_build=${WINDOWS_BUILD_DIR:-$top/build-windows}
rounds=${ROUNDS:-7}
server="$top/scripts/loopback-https.sh"

work=$(mktemp -d "${BENCH_DIR:-/tmp}/tarnel-setup-bench-XXXXXX")
cleanup() {
  sh "$server" stop "$work/server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# timed NAME CMD...: runs CMD under /usr/bin/time and appends "wall cpu maxrss-KiB" to
# $work/NAME.times; a command that fails stops the benchmark. Each round's line splits the CPU
# time into user and system time: on a virtual machine whose host takes back memory that stays
# free for a few seconds, a command that fills the page cache from such memory spends about
# 1.5 ms more in the system for each MiB, and the split shows which rounds paid for it.
timed() {
  name=$1
  shift
  if ! /usr/bin/time -o "$work/time.out" -f '%e %U %S %M' "$@" >"$work/run.log" 2>&1; then
    echo "$name failed:" >&2
    cat "$work/run.log" "$work/time.out" >&2
    exit 1
  fi
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.out" >>"$work/$name.times"
  awk -v n="$name" '{ printf "    %-6s %.3f s wall, %.3f s CPU (%.2f user, %.2f system), %d KiB\n",
    n, $1, $2 + $3, $2, $3, $4 }' "$work/time.out"
}

# median FILE COLUMN
median() {
  sort -n -k "$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

largest() {
  sort -n -k "$2" "$1" | tail -n 1 | awk -v c="$2" '{ print $c }'
}

# report OURS THEIRS LABEL SIZE-TARGET RSS-TARGET-KiB
report() {
  ours=$1 theirs=$2
  echo "  rounds: $(wc -l <"$work/$ours.times"), load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  for n in "$ours" "$theirs"; do
    printf '  %-16s median %s s wall, %s s CPU; peak RSS %s KiB (largest of the rounds)\n' \
      "$n:" "$(median "$work/$n.times" 1)" "$(median "$work/$n.times" 2)" \
      "$(largest "$work/$n.times" 3)"
  done
  awk -v ow="$(median "$work/$ours.times" 1)" -v tw="$(median "$work/$theirs.times" 1)" \
    -v oc="$(median "$work/$ours.times" 2)" -v tc="$(median "$work/$theirs.times" 2)" \
    -v rss="$(largest "$work/$ours.times" 3)" -v want="$4" -v cap="$5" -v label="$3" 'BEGIN {
      printf "  speed ratio of the medians (%s / setup): %.2fx wall, %.2fx CPU (target >= %sx)\n",
        label, tw / ow, tc / oc, want
      printf "  setup peak RSS %d KiB (target < %d KiB): %s; speed target %s\n", rss, cap,
        (rss < cap) ? "met" : "NOT met", (tw / ow >= want) ? "met" : "NOT met"
    }'
}

# windows makes the stand-in Windows folder whose powershell.exe runs install.ps1 with sh.
windows() {
  [ -d "$work/Windows" ] || cp -r "$top/tests/fixtures/SystemRoot" "$work/Windows"
}

# realFiles copies about 128 MiB of this machine's programs and libraries (ELF files of at
# most 16 MiB, every k-th in path order so that they spread over the tree) into DIR.
realFiles() {
  python3 - "$1" <<'EOF'
import os, shutil, sys
out = sys.argv[1]
files = []
for root in ("/usr/bin", "/usr/lib/x86_64-linux-gnu"):
    for top, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            size = os.path.getsize(path)
            if size == 0 or size > 16 << 20:
                continue
            try:
                with open(path, "rb") as f:
                    if f.read(4) != b"\x7fELF":
                        continue
            except OSError:
                continue
            files.append((path, size))
want = 128 << 20
step = max(1, sum(s for _, s in files) // want)
chosen = set()
total = 0
# Every step-th file, then the others in order while they fit.
for pick in (lambda i: i % step == 0, lambda i: True):
    for i, (path, size) in enumerate(files):
        if i not in chosen and pick(i) and total + size <= want:
            chosen.add(i)
            total += size
for i in sorted(chosen):
    path = files[i][0]
    dest = os.path.join(out, path.lstrip("/"))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(path, dest)
count = len(chosen)
print(f"{count} files, {total / (1 << 20):.1f} MiB")
EOF
}

# payloadZip makes $work/payload.zip once: a trivial install.ps1 and 128 MiB of real files.
payloadZip() {
  [ ! -f "$work/payload.zip" ] || return 0
  mkdir -p "$work/payload"
  printf 'exit 0\n' >"$work/payload/install.ps1"
  echo "  payload: $(realFiles "$work/payload")"
  (cd "$work/payload" && zip -q -r "$work/payload.zip" .)
  rm -rf "$work/payload"
  echo "  archive: $(($(wc -c <"$work/payload.zip") >> 20)) MiB (Info-ZIP's zip, default level)"
  cat "$work/payload.zip" >/dev/null # in the page cache for both
}

bench_payload() {
  echo "== payload: silent install of 128 MiB of real program files vs unzip -q -d"
  windows
  mkdir -p "$work/tmp"
  payloadZip
  cat "$build/tarnel-setup" "$work/payload.zip" >"$work/setup.exe"
  chmod +x "$work/setup.exe"
  i=0
  while [ $i -lt "$rounds" ]; do
    rm -rf "$work/unzipped"
    if [ $((i % 2)) -eq 0 ]; then
      timed setup env TMPDIR="$work/tmp" SystemRoot="$work/Windows" "$work/setup.exe" /S
      timed unzip unzip -q -d "$work/unzipped" "$work/payload.zip"
    else
      timed unzip unzip -q -d "$work/unzipped" "$work/payload.zip"
      timed setup env TMPDIR="$work/tmp" SystemRoot="$work/Windows" "$work/setup.exe" /S
    fi
    i=$((i + 1))
  done
  grep -q "^tarnel: unpacking the install" "$work/tmp/tarnel-setup.log"
  rm -rf "$work/unzipped"
  report setup unzip "unzip" 3 32768
}

bench_online() {
  echo "== online: keyring-only silent install of a 512 MiB install.ps1 vs curl + sha256sum"
  base=$(sed -n 's/^TARNEL_RELEASE_BASE_URL:[A-Z]*=//p' "$online_build/CMakeCache.txt")
  case $base in
  https://localhost:*) port=${base#https://localhost:} ;;
  *)
    echo "$online_build's release server is $base, not https://localhost:PORT" >&2
    exit 1
    ;;
  esac
  windows
  release="$online_build/tarnel-release"
  "$release" keygen "$work/keys" >/dev/null
  { printf 'exit 0\n' && head -c $((512 * 1024 * 1024 - 7)) /dev/urandom; } >"$work/install.ps1"
  "$release" publish --chain tarnel --platform windows-amd64 --version 9.9.9 --target stable \
    --key "$work/keys/release.key" --keyring "$work/keys/keyring.pem" --out "$work/site" \
    "$work/install.ps1" >/dev/null
  rm "$work/install.ps1"
  mkdir -p "$work/keyring" "$work/tmp"
  cp "$work/keys/keyring.pem" "$work/keyring/"
  "$release" pack --program "$online_build/tarnel-setup" --folder "$work/keyring" \
    --out "$work/online.exe" >/dev/null
  sh "$server" ca "$work/server"
  sh "$server" start "$work/server" "$work/site" "$port"
  url="$base/tarnel/9.9.9/windows-amd64/install.ps1"
  served="$work/site/tarnel/9.9.9/windows-amd64/install.ps1"
  sum=$(sha256sum "$served" | cut -d' ' -f1)
  curl="curl -s --cacert '$work/server/ca.pem' -o '$work/f' '$url' && sha256sum '$work/f' | grep -q '^$sum '"
  i=0
  while [ $i -lt "$rounds" ]; do
    rm -f "$work/f"
    if [ $((i % 2)) -eq 1 ]; then timed curl sh -c "$curl"; fi
    timed setup env -i PATH="$PATH" TMPDIR="$work/tmp" SystemRoot="$work/Windows" \
      SSL_CERT_FILE="$work/server/ca.pem" "$work/online.exe" /S
    if [ $((i % 2)) -eq 0 ]; then timed curl sh -c "$curl"; fi
    i=$((i + 1))
  done
  grep -q "^tarnel: release 9.9.9 and its install.ps1 verified" "$work/tmp/tarnel-setup.log"
  rm -f "$work/f"
  report setup curl "curl + sha256sum" 2.5 16384
}

# winpath is the Windows path Wine gives a Linux one.
winpath() { echo "Z:$1" | sed 's|/|\\|g'; }

bench_wine() {
  echo "== wine: the Windows program's silent install of the same payload under Wine vs unzip -q -d"
  prefix="$windows_build/wine-prefix"
  [ -f "$prefix/.ready" ] || {
    echo "no Wine prefix in $windows_build: run its tests first (scripts/test.sh)" >&2
    exit 1
  }
  payloadZip
  x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$windows_build/tarnel-setup.exe"
  cat "$work/stripped.exe" "$work/payload.zip" >"$work/setup-windows.exe"
  echo "  tarnel-setup.exe: $(wc -c <"$work/stripped.exe") bytes stripped," \
    "$(wc -c <"$windows_build/tarnel-setup.exe") as built"
  mkdir -p "$work/wine-tmp"
  export WINEPREFIX="$prefix" WINEDEBUG=-all
  # A warm server, as on a machine whose system is running.
  wineserver -p60 </dev/null >/dev/null 2>&1 || true # one still running serves as well
  wine cmd /c exit </dev/null >/dev/null 2>&1
  i=0
  while [ $i -lt "$rounds" ]; do
    rm -rf "$work/unzipped"
    if [ $((i % 2)) -eq 1 ]; then timed unzip unzip -q -d "$work/unzipped" "$work/payload.zip"; fi
    timed setup env EXITCODE_TEMP="$(winpath "$work/wine-tmp")" \
      wine "$windows_build/standins/exitcode.exe" "$(winpath "$work/setup-windows.exe")" /S
    [ "$(tr -d '\r' <"$work/run.log" | tail -n 1)" = 0 ] || {
      cat "$work/run.log" >&2
      exit 1
    }
    if [ $((i % 2)) -eq 0 ]; then timed unzip unzip -q -d "$work/unzipped" "$work/payload.zip"; fi
    i=$((i + 1))
  done
  rm -rf "$work/unzipped"
  echo "  (the setup's CPU and RSS are those of wine's launcher only: Wine runs the program in a"
  echo "  process that /usr/bin/time does not wait for)"
  report setup unzip "unzip" 1 1048576
}

[ $# -gt 0 ] || set -- payload online
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors"
for which in "$@"; do
  rm -f "$work"/*.times # each benchmark's figures are its own
  case $which in
  payload) bench_payload ;;
  online) bench_online ;;
  wine) bench_wine ;;
  *)
    echo "usage: $0 [payload|online|wine]..." >&2
    exit 2
    ;;
  esac
done
