#!/usr/bin/env bash
# Builds the code-image fuzz target with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs it for N seconds (default 60) from the builder's seed corpus.
# Usage: fuzz/run.sh [seconds] [build folder] [extra libFuzzer options...]
set -euo pipefail
secs=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$top/build-fuzz}
shift $(( $# > 2 ? 2 : $# ))
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTRELVANE_FUZZ=ON -DTRELVANE_TESTS=OFF -DTRELVANE_BENCH=OFF >/dev/null
ninja -C "$build" q7_image_fuzz q7_fuzz_seeds
mkdir -p "$build/fuzz-seeds" "$build/fuzz-corpus" "$build/fuzz-crashes"
"$build/fuzz/q7_fuzz_seeds" "$build/fuzz-seeds"
cd "$build/fuzz-crashes"
exec "$build/fuzz/q7_image_fuzz" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
     -dict="$top/fuzz/q7_image.dict" -artifact_prefix="$build/fuzz-crashes/" "$@" \
     "$build/fuzz-corpus" "$build/fuzz-seeds"
