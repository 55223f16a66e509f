#!/usr/bin/env bash
# Builds the JAM reading fuzzer with clang++ and runs it for N seconds
# (default 60): bash tests/formats/jam/fuzz/run.sh [SECONDS]
set -euo pipefail
seconds="${1:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
work="${TMPDIR:-/tmp}/kestrel-jam-fuzz-build"
mkdir -p "$work/corpus" "$work/seeds"

sources=(
  "$root/common/Strings.cpp" "$root/common/Address.cpp" "$root/common/DateTime.cpp"
  "$root/common/Crc.cpp" "$root"/common/platform/*.cpp "$root/area/MsgArea.cpp"
  "$root/formats/jam/JamRecords.cpp" "$root/formats/jam/JamSubfields.cpp" "$root/formats/jam/JamLastRead.cpp"
  "$root/formats/jam/JamTextSpool.cpp" "$root/formats/jam/JamWindows.cpp"
  "$root/formats/jam/JamArea.cpp"
)
flags=(-std=c++20 -O1 -g -I"$root" -fno-omit-frame-pointer)

clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$here/fuzz_jam_read.cpp" "${sources[@]}" -o "$work/fuzz_jam_read"
clang++ "${flags[@]}" "$here/make_seeds.cpp" "${sources[@]}" -o "$work/make_seeds"
"$work/make_seeds" "$work/seeds" "$work/corpus"

# The target writes its base below TMPDIR; keep that apart from the build,
# and drop the bases of earlier runs.
rm -rf "$work"/kestrel-jam-fuzz-*
export TMPDIR="$work"
"$work/fuzz_jam_read" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$work/corpus"
