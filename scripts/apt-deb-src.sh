#!/bin/sh
# Makes Debian's source packages reachable with `apt-get source`: for every suite of Debian's
# archive that apt has `deb` entries for, wherever they stand (the one-line sources.list, files
# under sources.list.d/ in either format), it writes a matching `deb-src` entry, with the
# entry's own Signed-By and Trusted settings, into a file of its own:
#   <Dir::Etc::sourceparts>/tarnel-deb-src.sources
# then runs `apt-get update`. A suite whose source index cannot be fetched is left out of that
# file, with a line saying so. The machine's own apt files are only read.
#
# Usage: sh scripts/apt-deb-src.sh           writes the file and updates the index (as root)
#        sh scripts/apt-deb-src.sh --print   prints the entries it would write
# APT_CONFIG is honoured, as apt itself honours it.
set -eu

log() { printf 'apt-deb-src: %s\n' "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# The deb targets whose Release file says Origin: Debian, one a line:
#   REPO_URI SUITE COMPONENT SOURCE_FILE:ENTRY
# Only targets whose index apt has fetched carry their Release file's fields.
debian_targets() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(SOURCESENTRY) $(ORIGIN)' \
    'Target-Of: deb' 2>/dev/null | awk '{ o = $5; for (i = 6; i <= NF; i++) o = o " " $i } o == "Debian" {
      print $1, $2, $3, $4 }' | sort -u
}

# entry_settings FILE:N prints the Signed-By and Trusted settings of entry N of FILE as deb822
# fields: a .sources file's stanza N (fields copied as they stand, an inline key included), or
# the options of line N of a one-line file.
entry_settings() {
  file=${1%:*} n=${1##*:}
  case $file in
  *.sources) awk -v n="$n" '
      /^[ \t]*$/ { if (seen) stanza++; seen = 0; copying = 0; next }
      /^#/ { next }
      { if (!seen) { seen = 1; if (stanza == "") stanza = 1 } }
      stanza != n { next }
      /^[ \t]/ { if (copying) print; next }
      { copying = tolower($0) ~ /^(signed-by|trusted)[ \t]*:/; if (copying) print }' "$file" ;;
  *) awk -v n="$n" 'NR == n {
      if (!match($0, /\[[^]]*\]/)) exit
      k = split(substr($0, RSTART + 1, RLENGTH - 2), opts, /[ \t]+/)
      for (i = 1; i <= k; i++) {
        if (opts[i] ~ /^signed-by=/) print "Signed-By: " substr(opts[i], 11)
        if (opts[i] ~ /^trusted=/) print "Trusted: " substr(opts[i], 9)
      } }' "$file" ;;
  esac
}

# Prints one deb-src stanza a suite (components joined), keeping the suites' order.
deb_src_entries() {
  debian_targets | awk '{ key = $1 " " $2; if (!(key in comps)) { order[++n] = key; comps[key] = $3; src[key] = $4 }
      else if ((" " comps[key] " ") !~ (" " $3 " ")) comps[key] = comps[key] " " $3 }
    END { for (i = 1; i <= n; i++) print order[i], src[order[i]], comps[order[i]] }' |
    while read -r uri suite source components; do
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$components"
      entry_settings "$source"
      echo
    done
}

# The suites (REPO_URI SUITE) whose source index apt holds.
fetched_source_suites() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Sources' 2>/dev/null |
    sort -u
}

# keep_fetched ENTRIES: prints the stanzas of ENTRIES whose suite has a source index, and a
# line on standard error for each one left out.
keep_fetched() {
  FETCHED=$(fetched_source_suites) ENTRIES=$1 awk 'BEGIN {
      n = split(ENVIRON["FETCHED"], l, "\n"); for (i = 1; i <= n; i++) ok[l[i]] = 1
      n = split(ENVIRON["ENTRIES"], stanzas, "\n\n")
      for (i = 1; i <= n; i++) {
        uri = stanzas[i]; sub(/.*\nURIs: /, "", uri); sub(/\n.*/, "", uri)
        suite = stanzas[i]; sub(/.*\nSuites: /, "", suite); sub(/\n.*/, "", suite)
        if ((uri " " suite) in ok) print stanzas[i] "\n"
        else printf "apt-deb-src: the source index of %s %s could not be fetched; left out\n", uri, suite > "/dev/stderr"
      } }'
}

main() {
  entries=$(deb_src_entries)
  if [ -z "$entries" ] && [ "${1:-}" != --print ]; then
    # apt knows a Release file's origin only once it has fetched it.
    DEBIAN_FRONTEND=noninteractive apt-get -q update >&2 || true
    entries=$(deb_src_entries)
  fi
  [ -n "$entries" ] || die "apt has no entry for Debian's archive: add one to /etc/apt/sources.list,
  such as 'deb http://deb.debian.org/debian bookworm main', and run apt-get update"
  if [ "${1:-}" = --print ]; then
    printf '%s\n' "$entries"
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || die "writing apt's sources needs root"
  eval "$(apt-config shell parts Dir::Etc::sourceparts/d)"
  # shellcheck disable=SC2154 # set by apt-config
  file=${parts}tarnel-deb-src.sources
  {
    echo "# deb-src entries for Debian's source packages, written by Tarnel Setup's"
    echo "# scripts/apt-deb-src.sh; delete this file to remove them."
    echo
    printf '%s\n' "$entries"
  } >"$file.new"
  mv "$file.new" "$file"
  log "wrote $file; apt-get update"
  # A suite whose index cannot be fetched makes apt-get update fail; that suite is dropped below.
  DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=1200 update >&2 || true
  kept=$(keep_fetched "$entries")
  if [ -z "$kept" ]; then
    rm -f "$file"
    die "no source index of Debian's archive could be fetched (see apt-get update's output above)"
  fi
  { sed -n '1,3p' "$file" && printf '%s\n' "$kept"; } >"$file.new"
  mv "$file.new" "$file"
}

main "$@"
