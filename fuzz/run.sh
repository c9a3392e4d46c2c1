#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# one of them for N seconds from the builder's seed corpus, the network targets from the
# tests' frames (and the inputs of fuzz/regress/ that once failed). Findings land in
# <build>/fuzz-crashes/<target>/; the grown corpus stays in <build>/fuzz-corpus/<target>/.
# Usage: fuzz/run.sh [seconds=60] [image|recipe|hot|olc|life|modbus|code|evs|ext|cs|mbap|red|rmod|sbus]
#        [extra libFuzzer options...]
#        BUILD=<folder> overrides the build folder (default build-fuzz); JOBS=<n> the build's
#        parallel jobs (default the cores, at most 4: the machine is shared).
set -euo pipefail
secs=${1:-60}
which=${2:-image}
shift $(( $# > 2 ? 2 : $# ))
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build-fuzz}
case "$which" in image|recipe|hot|olc|life|modbus|code|evs|ext|cs|mbap|red|rmod|sbus) ;; *) echo "unknown target: $which" >&2; exit 2 ;; esac
target=q7_${which}_fuzz
cores=$(nproc)
jobs=${JOBS:-$(( cores < 4 ? cores : 4 ))}
case "$jobs" in ''|*[!0-9]*|0) echo "JOBS must be a positive number: $jobs" >&2; exit 2 ;; esac

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTRELVANE_FUZZ=ON -DTRELVANE_TESTS=OFF -DTRELVANE_BENCH=OFF >/dev/null
ninja -C "$build" -j "$jobs" "$target" q7_fuzz_seeds q7_fuzz_frame_seeds
seeds=$build/fuzz-seeds
mkdir -p "$seeds/code" "$seeds/hot" "$build/fuzz-corpus/$which" "$build/fuzz-crashes/$which"
"$build/fuzz/q7_fuzz_seeds" "$seeds/code" "$seeds/hot"
"$build/fuzz/q7_fuzz_frame_seeds" "$seeds"
case "$which" in
  image) from=$seeds/code ;;
  hot) from=$seeds/hot ;;
  code) from=$top/fuzz/regress/code ;;
  evs|ext|cs|mbap|red) from=$seeds/$which ;;
  rmod) from=$seeds/$which ;;  # the tests' modules and blocks (fuzz/q7_fuzz_rmod_seeds.cpp)
  sbus) from=$seeds/$which ;;  # the tests' slot models and records (fuzz/q7_fuzz_sbus_seeds.cpp)
  recipe|olc|life|modbus) from= ;;
esac
cd "$build/fuzz-crashes/$which"
dict=$top/fuzz/q7_${which}.dict; [ -f "$dict" ] || dict=$top/fuzz/q7_image.dict
[ "$which" != code ] && [ -d "$top/fuzz/regress/$which" ] && from="$from $top/fuzz/regress/$which"
exec "$build/fuzz/$target" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
     -dict="$dict" -artifact_prefix="$build/fuzz-crashes/$which/" "$@" \
     "$build/fuzz-corpus/$which" $from
