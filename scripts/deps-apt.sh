# Sourced by deps-common.sh: the packages a library build needs, and the source index that
# `apt-get source` reads (scripts/apt-deb-src.sh adds it where the machine has none).

# Lists of packages are space-separated words, expanded unquoted on purpose.
# shellcheck shell=sh disable=SC2086,SC2154 # PACKAGES, NAME and HERE are the caller's

missing_packages() {
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $PACKAGES 2>/dev/null |
    awk '$2 == "ii" { print $1 }' | tr '\n' ' ')
  for p in $PACKAGES; do
    case " $installed " in *" $p "*) ;; *) printf '%s ' "$p" ;; esac
  done
}

apt_get() {
  [ "$(id -u)" -eq 0 ] || die "apt-get needs root"
  # Other builds on the machine may hold dpkg's lock for a while.
  DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=1200 "$@" >&2
}

source_index_present() {
  apt-cache showsrc --only-source libzstd 2>/dev/null | grep -q '^Version:'
}

# Installs what is missing and makes sure the source index is there, with at
# most one apt-get update, and none when nothing is missing.
prepare_apt() {
  missing=$(missing_packages)
  if [ -z "$missing" ] && source_index_present; then
    return 0
  fi
  if source_index_present; then
    log "apt-get update"
    apt_get update
  else
    [ "$(id -u)" -eq 0 ] || die "adding deb-src entries needs root"
    # deb-src entries beside the machine's own deb entries, in a file of their own; it runs
    # apt-get update.
    sh "$HERE/apt-deb-src.sh"
    source_index_present || die "no source index for Debian's archive after apt-get update"
  fi
  if [ -n "$missing" ]; then
    log "installing $missing"
    apt_get install -y --no-install-recommends $missing
  fi
}

