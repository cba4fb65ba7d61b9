#!/bin/sh
# The fetch benchmark: serves a 64 MiB and a 1 GiB artifact over HTTPS from nginx on loopback,
# with a throwaway certificate authority, and has build/bench/fetch_bench download and verify
# each with install::Fetcher::Artifact and with `curl -s -o f URL && sha256sum f`. It prints the
# speeds, the speed ratio and the peak memory of each; everything it made goes on the way out.
#
#   sh bench/fetch_bench.sh    (BUILD_DIR, default build; BENCH_PORT, default 18743;
#                               ROUNDS, default 3; BENCH_DIR, default /tmp)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
port=${BENCH_PORT:-18743}
rounds=${ROUNDS:-3}
server="$top/scripts/loopback-https.sh"

work=$(mktemp -d "${BENCH_DIR:-/tmp}/tarnel-fetch-bench-XXXXXX")
cleanup() {
  sh "$server" stop "$work/server" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

served="$work/site/tarnel/bench/windows-amd64"
mkdir -p "$served" "$work/downloads"
for mib in 64 1024; do
  head -c "${mib}M" /dev/urandom >"$served/artifact-${mib}MiB"
done
sh "$server" ca "$work/server"
sh "$server" start "$work/server" "$work/site" "$port"

SSL_CERT_FILE="$work/server/ca.pem" "$build/bench/fetch_bench" "https://localhost:$port" \
  "$served" "$work/downloads" "$rounds" artifact-64MiB artifact-1024MiB
