# Sourced by the scripts that build libraries from Debian's source packages into a prefix
# outside the checkout kept as a cache (windows-deps.sh, linux-deps.sh). The sourcing script
# sets NAME (the log prefix and the cache entries' name), PACKAGES (what it needs installed)
# and CACHE_DIR, and defines resolve_versions, compute_key and build_into_stage; deps_main
# does the rest:
#   ${CACHE_DIR}/NAME-<key>, complete once it holds .complete, printed on standard output.

# Lists of packages and versions are space-separated words, expanded unquoted
# on purpose (none holds glob characters).
# shellcheck shell=sh disable=SC2086,SC2154,SC2153,SC2034 # NAME and the like are the caller's

# Where packages and sources come from is not part of what a prefix is built from, so it lives
# in a file of its own, outside the cache key.
# shellcheck source=scripts/deps-apt.sh
. "$HERE/deps-apt.sh"

WORK='' STAGE='' STEP_LOG=''

log() { printf '%s: %s\n' "$NAME" "$*" >&2; }
die() { log "error: $*"; exit 1; }

on_exit() {
  status=$?
  if [ "$status" -ne 0 ] && [ -n "$STEP_LOG" ] && [ -f "$STEP_LOG" ]; then
    log "failed; the last lines of $STEP_LOG:"
    tail -n 60 "$STEP_LOG" >&2
  fi
  # A failed or killed build leaves nothing that could pass for a prefix.
  [ -z "$STAGE" ] || rm -rf "$STAGE"
  [ -z "$WORK" ] || rm -rf "$WORK"
  exit "$status"
}

# step NAME COMMAND...: runs COMMAND with its output in a log file (shown in
# part if it fails), and reports how long it took.
step() {
  step_name=$1
  shift
  STEP_LOG=$WORK/log/$step_name.log
  log "$step_name ..."
  step_started=$(date +%s)
  "$@" >"$STEP_LOG" 2>&1
  log "$step_name: done in $(($(date +%s) - step_started)) s"
  STEP_LOG=
}

# --- Versions ---------------------------------------------------------------

# Reads Debian versions, one a line; prints them newest first.
newest_first() {
  rest=$(cat)
  while [ -n "$rest" ]; do
    best=
    for v in $rest; do
      if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done
    echo "$best"
    rest=$(printf '%s\n' $rest | grep -vxF "$best" || true)
  done
}

# source_candidates NAME KNOWN: the versions of source package NAME to try,
# newest first: those in the index and the one known to build here.
source_candidates() {
  { apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p'; echo "$2"; } |
    sort -u | newest_first | tr '\n' ' '
}

first() { echo "$1"; }

# The upstream part of a Debian version: 1:9.1.0+ds1-2 -> 9.1.0.
upstream() { echo "$1" | sed 's/^[0-9]*://; s/[-+~].*//'; }

package_version() { dpkg-query -W -f='${Version}' "$1"; }

# --- Sources ----------------------------------------------------------------

# fetch_source NAME VERSION...: unpacks (patches applied) the first version
# the archive serves into $WORK/src/NAME and sets FETCHED to it. apt-get
# checks the files against the signed index; as root it would otherwise try
# to download as the _apt user, who cannot write to the work directory.
fetch_source() {
  name=$1
  shift
  for v in "$@"; do
    dl=$WORK/download/$name-$v
    mkdir -p "$dl"
    if (cd "$dl" && apt_get source --download-only --only-source \
      -o APT::Sandbox::User=root "$name=$v"); then
      dpkg-source -x "$dl"/*.dsc "$WORK/src/$name"
      FETCHED=$v
      return 0
    fi
    log "source $name=$v could not be fetched; trying the next version"
  done
  die "no version of the source of $name could be fetched (tried: $*)"
}

# --- The prefix -------------------------------------------------------------

# Installed files that name the staging directory get the final path; none
# may keep it.
point_at_final_prefix() {
  stage_re=$(printf '%s' "$STAGE" | sed 's/[.[\*^$]/\\&/g')
  grep -rlIF "$STAGE" "$STAGE" | while read -r f; do
    sed -i "s|$stage_re|$PREFIX|g" "$f"
  done
  if grep -rlF "$STAGE" "$STAGE" >&2; then
    die "the files above still name the staging directory"
  fi
}

# Keeps the newest few prefixes (another branch may use another key).
prune_old_prefixes() {
  # shellcheck disable=SC2012 # the names are this script's own
  ls -1dt "$CACHE_DIR/$NAME"-* | tail -n +4 | while read -r old; do
    log "removing the old prefix $old"
    rm -rf "$old"
  done
}

# Only one build at a time writes to the cache; others wait for it.
lock_cache() {
  mkdir -p "$CACHE_DIR"
  exec 9>"$CACHE_DIR/.$NAME.lock"
  if ! flock -n 9; then
    log "waiting for another build of the libraries to finish"
    flock 9
  fi
}

build_prefix() {
  # Work and staging directories have fixed names: under the lock, whatever a
  # killed run left there is stale. The staging directory is on the cache's
  # file system, so that publishing it is one rename.
  WORK=$CACHE_DIR/.$NAME.work
  STAGE=$CACHE_DIR/.$NAME.stage
  rm -rf "$WORK" "$STAGE"
  mkdir -p "$WORK/log" "$WORK/src" "$WORK/build" "$STAGE/lib/pkgconfig" "$STAGE/include"
  log "building $PREFIX"
  build_into_stage
  point_at_final_prefix
  touch "$STAGE/.complete"
  rm -rf "$PREFIX" # an incomplete one, or a copy without its marker
  mv "$STAGE" "$PREFIX"
  STAGE=
  prune_old_prefixes
  log "done: $(du -sh "$PREFIX" | cut -f1) in $PREFIX"
}

deps_main() {
  exec 3>&1 1>&2 # standard output carries only the prefix
  case $CACHE_DIR in
  /*) ;;
  *) die "TARNEL_CACHE_DIR must be an absolute path" ;;
  esac
  case $CACHE_DIR in
  *[!A-Za-z0-9._/+-]*) die "TARNEL_CACHE_DIR may hold only letters, digits and . _ / + -" ;;
  esac
  trap on_exit EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  prepare_apt
  resolve_versions
  KEY=$(compute_key)
  PREFIX=$CACHE_DIR/$NAME-$KEY
  if [ ! -f "$PREFIX/.complete" ]; then
    lock_cache
    [ -f "$PREFIX/.complete" ] || build_prefix
  fi
  echo "$PREFIX" >&3
}
