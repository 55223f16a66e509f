#!/bin/sh
# Builds the Squish fuzz target with clang++ and libFuzzer and runs it.
#   tests/formats/squish/fuzz/run.sh [seconds]   (default 60)
# Exits non-zero when the fuzzer finds a crash, a leak, a hang or an exit.
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
out=${SQUISH_FUZZ_DIR:-"$root/build-squish-fuzz"}
rm -rf "$out/seedwork"
mkdir -p "$out/corpus" "$out/seedwork"

sources="$root/formats/squish/SquishRecords.cpp $root/formats/squish/SquishChains.cpp
 $root/formats/squish/SquishText.cpp $root/formats/squish/SquishArea.cpp
 $root/area/MsgArea.cpp $root/common/Strings.cpp $root/common/Address.cpp
 $root/common/DateTime.cpp $root/common/Crc.cpp $root/common/platform/*.cpp"
flags="-std=c++20 -g -O1 -I$root"

clang++ $flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    $sources "$here/squish_fuzz.cpp" -o "$out/squish_fuzz"
clang++ $flags $sources "$here/make_seeds.cpp" -o "$out/make_seeds"

"$out/make_seeds" "$out/seedwork" "$out/corpus"
cd "$out"
./squish_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus
