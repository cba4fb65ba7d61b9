#!/bin/sh
# Runs one fuzz target for a given time on a fresh copy of its checked-in corpus, so that what
# the run finds never joins the checked-in seeds; the input of a crash is kept under
# BUILD_DIR/fuzz-crashes/TARGET/ and the run fails. Options after the seconds go to libFuzzer.
# Usage: sh fuzz/run.sh TARGET SECONDS [LIBFUZZER-OPTIONS...]   (BUILD_DIR: $TARNEL_FUZZ_BUILD,
# default build-fuzz, configured with -DTARNEL_FUZZ=ON and built with --target fuzz_targets;
# a relative one is taken from the checkout's top)
set -e
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: sh fuzz/run.sh TARGET SECONDS [LIBFUZZER-OPTIONS...]" >&2; exit 2; }
target=$1 seconds=$2
shift 2
build=${TARNEL_FUZZ_BUILD:-build-fuzz}
case $build in
/*) ;;
*) build="$PWD/$build" ;;
esac
program="$build/${target}_fuzz"
[ -x "$program" ] || { echo "fuzz: no $program (build the fuzz_targets target)" >&2; exit 2; }
# The targets write their scratch files under TMPDIR: a memory file system is ten times faster.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/tarnel-fuzz-$target.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/corpus" "$scratch/tmp"
cp fuzz/corpus/"$target"/* "$scratch/corpus/"
crashes="$build/fuzz-crashes/$target"
mkdir -p "$crashes"
# A hang of 10 s counts as a crash too.
TMPDIR="$scratch/tmp" "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -dict="fuzz/$target.dict" -artifact_prefix="$crashes/" "$@" "$scratch/corpus"
