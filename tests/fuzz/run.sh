#!/bin/sh
# Runs the fuzzers of a fuzz build for a bounded time each:
#   sh tests/fuzz/run.sh BUILD SECONDS [READER...]
# Exits non-zero at the first fuzzer that finds a crash, a leak, undefined
# behaviour or a hang; its input is in BUILD/findings/.
set -eu
build=$(cd "$1" && pwd)
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ $# -eq 0 ]; then
  set --
  for f in "$build"/tests/fuzz/fuzz_*; do
    name=${f##*/fuzz_}
    [ "$name" = seeds ] || set -- "$@" "$name"
  done
fi

mkdir -p "$build/fuzz-seeds" "$build/findings"
scratch=${FUZZ_TMPDIR:-}
if [ -z "$scratch" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; else scratch="$build"; fi
fi
"$build/tests/fuzz/fuzz_seeds" "$build/fuzz-seeds"

for name in "$@"; do
  echo "== fuzz_$name: $seconds s"
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  kept="$root/tests/fuzz/regressions/$name"
  [ -d "$kept" ] || kept=
  # The entry lays its files out below TMPDIR. On tmpfs the flushes of a
  # commit cost nothing; on a disk they take most of each run.
  work=$(mktemp -d "$scratch/kestrel-fuzz-$name.XXXXXX")
  status=0
  TMPDIR="$work" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=65536 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" \
    "$corpus" "$build/fuzz-seeds/$name" $kept || status=$?
  rm -rf "$work"
  [ "$status" -eq 0 ] || exit "$status"
done
