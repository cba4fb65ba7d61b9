#!/bin/sh
# Tests scripts/apt-deb-src.sh against apt itself, with an apt configuration of its own
# (APT_CONFIG) whose archive is served on loopback: it finds Debian's deb entries in both
# formats of apt's sources, copies their settings, and leaves out a suite whose source index
# cannot be fetched. The machine's own apt files and lists are never read or written.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/apt-deb-src.sh
work=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_same NAME EXPECTED ACTUAL
expect_same() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf -- '--- expected\n%s\n--- got\n%s\n' "$2" "$3" >&2
  fi
}

# --- An archive on loopback: bookworm serves its source index, bookworm-updates none, and a
# second archive's Release names another origin.
archive=$work/archive
release_file() { # DIR ORIGIN SUITE FILE...
  dir=$1 origin=$2 suite=$3
  shift 3
  {
    printf 'Origin: %s\nLabel: %s\nSuite: %s\nCodename: %s\n' "$origin" "$origin" "$suite" "$suite"
    printf 'Date: %s\n' "$(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S UTC')"
    printf 'Components: main\nArchitectures: amd64\nSHA256:\n'
    for f in "$@"; do
      printf ' %s %s %s\n' "$(sha256sum <"$dir/$f" | cut -d' ' -f1)" "$(wc -c <"$dir/$f")" "$f"
    done
  } >"$dir/Release"
}
# apt keeps no file for an empty index, and lists only the targets whose index it keeps.
package() { printf 'Package: tarnel-test\nVersion: 1.0-1\nArchitecture: all\nFilename: pool/t.deb\n\n'; }
for suite in bookworm bookworm-updates; do
  d=$archive/debian/dists/$suite
  mkdir -p "$d/main/binary-amd64" "$d/main/source"
  package >"$d/main/binary-amd64/Packages"
  files=main/binary-amd64/Packages
  if [ "$suite" = bookworm ]; then
    printf 'Package: tarnel-test\nBinary: tarnel-test\nVersion: 1.0-1\nDirectory: pool\n\n' \
      >"$d/main/source/Sources"
    files="$files main/source/Sources"
  fi
  # shellcheck disable=SC2086 # one argument per file
  release_file "$d" Debian "$suite" $files
done
d=$archive/other/dists/stable
mkdir -p "$d/main/binary-amd64"
package >"$d/main/binary-amd64/Packages"
release_file "$d" Elsewhere stable main/binary-amd64/Packages

portfile=$work/port
python3 -c '
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".new", "w") as f:
    print(server.server_port, file=f)
import os; os.rename(sys.argv[2] + ".new", sys.argv[2])
server.serve_forever()' "$archive" "$portfile" &
server=$!
for _ in $(seq 100); do [ -f "$portfile" ] && break; sleep 0.1; done
[ -f "$portfile" ] || { echo "FAIL: the archive server did not start" >&2; exit 1; }
url=http://127.0.0.1:$(cat "$portfile")

# --- apt's configuration: only files under $work.
conf=$work/apt.conf
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
cat >"$conf" <<EOF
Dir::Etc::sourcelist "$work/sources.list";
Dir::Etc::sourceparts "$work/sources.list.d";
Dir::State::Lists "$work/lists";
Dir::Cache "$work/cache";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$conf"

# use_sources LIST [PARTS_FILE PARTS_CONTENT]: the sources apt reads, with fresh lists.
use_sources() {
  rm -rf "$work/sources.list.d" "$work/lists"
  mkdir -p "$work/sources.list.d" "$work/lists/partial"
  printf '%s\n' "$1" >"$work/sources.list"
  [ $# -lt 3 ] || printf '%s\n' "$3" >"$work/sources.list.d/$2"
  apt-get -q update >"$work/update.log" 2>&1 || true
}

# --- Finding the entries, one-line format: options copied, the other origin ignored.
use_sources "deb [trusted=yes] $url/debian bookworm main
# a comment, then the other archive
deb [ trusted=yes arch=amd64 ] $url/other stable main
deb [arch=amd64 trusted=yes] $url/debian bookworm-updates main"
expect_same "one-line entries" "Types: deb-src
URIs: $url/debian/
Suites: bookworm
Components: main
Trusted: yes

Types: deb-src
URIs: $url/debian/
Suites: bookworm-updates
Components: main
Trusted: yes" "$(sh "$script" --print)"

# --- deb822 beside the one-line file: a stanza with several suites after a comment-only
# paragraph, a multi-line Signed-By copied as it stands, and a suite listed twice taken once.
use_sources "deb [trusted=yes] $url/debian bookworm main" debian.sources "# Debian's archive

Types: deb
URIs: $url/debian
Suites: bookworm bookworm-updates
Components: main
Trusted: yes
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 not a real key
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: $url/other
Suites: stable
Components: main
Trusted: yes"
expect_same "deb822 entries" "Types: deb-src
URIs: $url/debian/
Suites: bookworm
Components: main
Trusted: yes

Types: deb-src
URIs: $url/debian/
Suites: bookworm-updates
Components: main
Trusted: yes
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 not a real key
 -----END PGP PUBLIC KEY BLOCK-----" "$(sh "$script" --print)"

# --- No entry of Debian's archive: the error says what to add.
use_sources "deb [trusted=yes] $url/other stable main"
if out=$(sh "$script" --print 2>&1); then fail "no Debian entry: succeeded"; fi
case $out in
*"add one to /etc/apt/sources.list"*"deb http://deb.debian.org/debian bookworm main"*) ;;
*) fail "no Debian entry: $out" ;;
esac

# --- Writing the file (as root): the suite without a source index is left out with a line,
# the source package is then known to apt, and the sources apt had are unchanged.
if [ "$(id -u)" -eq 0 ]; then
  use_sources "deb [trusted=yes] $url/debian bookworm main
deb [trusted=yes] $url/debian bookworm-updates main"
  before=$(cat "$work/sources.list")
  sh "$script" >"$work/out.log" 2>&1 || fail "writing: $(cat "$work/out.log")"
  grep -qx "apt-deb-src: the source index of $url/debian/ bookworm-updates could not be fetched; left out" \
    "$work/out.log" || fail "no line for the suite left out: $(cat "$work/out.log")"
  expect_same "the written file" "# deb-src entries for Debian's source packages, written by Tarnel Setup's
# scripts/apt-deb-src.sh; delete this file to remove them.

Types: deb-src
URIs: $url/debian/
Suites: bookworm
Components: main
Trusted: yes" "$(cat "$work/sources.list.d/tarnel-deb-src.sources")"
  apt-cache showsrc tarnel-test 2>/dev/null | grep -qx 'Version: 1.0-1' ||
    fail "the source index was not fetched"
  expect_same "the machine's own sources" "$before" "$(cat "$work/sources.list")"
else
  echo "apt_deb_src_test: not root, the writing case is left out" >&2
fi

[ "$failures" -eq 0 ] || exit 1
echo "apt_deb_src_test: passed"
