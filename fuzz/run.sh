#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# one of them for N seconds from the builder's seed corpus, the network targets from the
# tests' frames (and the inputs of fuzz/regress/<target>/ that once failed); settings from the
# settings files the host and driver tests and the demo write, usrlib from the usrlib tests'
# libraries, gsm from the modem tests' exchanges, sendfile from the file server's side of the
# file-sending tests, schedfile, sched and hmi from the schedule and HMI link tests' files and
# sessions, rmod and sbus from the remote-module and slot serial-bus tests' modules, blocks and
# records, warm and standby from the hot images and data streams of running applications
# (fuzz/q7_fuzz_warm_seeds.cpp), red from whole sessions of the pair's active side, battery
# from the battery memory's own files, simfiles from the simulated hardware's files. A
# target's own dictionary fuzz/q7_<target>.dict is used when there is one. Findings land in
# <build>/fuzz-crashes/<target>/; the grown corpus stays in <build>/fuzz-corpus/<target>/.
# Usage: fuzz/run.sh [seconds=60] [target=image] [extra libFuzzer options...]
#        targets: image recipe hot olc life modbus code evs ext cs mbap red settings usrlib
#                 gsm sendfile schedfile sched hmi rmod sbus warm standby battery simfiles
#        BUILD=<folder> overrides the build folder (default build-fuzz); JOBS=<n> the build's
#        parallel jobs (default the cores, at most 4: the machine is shared).
set -euo pipefail
secs=${1:-60}
which=${2:-image}
shift $(( $# > 2 ? 2 : $# ))
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build-fuzz}
# Made absolute: the fuzzer runs from its findings folder.
mkdir -p "$build" && build=$(cd "$build" && pwd)
case "$which" in image|recipe|hot|olc|life|modbus|code|evs|ext|cs|mbap|red|settings|usrlib|gsm|sendfile|schedfile|sched|hmi|rmod|sbus|warm|standby|battery|simfiles) ;; *) echo "unknown target: $which" >&2; exit 2 ;; esac
target=q7_${which}_fuzz
cores=$(nproc)
jobs=${JOBS:-$(( cores < 4 ? cores : 4 ))}
case "$jobs" in ''|*[!0-9]*|0) echo "JOBS must be a positive number: $jobs" >&2; exit 2 ;; esac

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTRELVANE_FUZZ=ON -DTRELVANE_TESTS=OFF -DTRELVANE_BENCH=OFF >/dev/null
seeders=(q7_fuzz_seeds q7_fuzz_frame_seeds)
case "$which" in warm|standby) seeders+=(q7_fuzz_warm_seeds) ;; esac
ninja -C "$build" -j "$jobs" "$target" "${seeders[@]}"
seeds=$build/fuzz-seeds
mkdir -p "$seeds/code" "$seeds/hot" "$build/fuzz-corpus/$which" "$build/fuzz-crashes/$which"
"$build/fuzz/q7_fuzz_seeds" "$seeds/code" "$seeds/hot"
"$build/fuzz/q7_fuzz_frame_seeds" "$seeds"
case "$which" in warm|standby) "$build/fuzz/q7_fuzz_warm_seeds" "$seeds" ;; esac
case "$which" in
  image) from=$seeds/code ;;
  hot) from=$seeds/hot ;;
  code) from=$top/fuzz/regress/code ;;
  evs|ext|cs|mbap|red|settings|usrlib|gsm|sendfile|schedfile|sched|hmi|rmod|sbus|warm|standby|\
  battery|simfiles)
    from=$seeds/$which ;;
  recipe|olc|life|modbus) from= ;;
esac
if [ "$which" != code ] && [ -d "$top/fuzz/regress/$which" ]; then from="$from $top/fuzz/regress/$which"; fi
dict=$top/fuzz/q7_${which}.dict; [ -f "$dict" ] || dict=$top/fuzz/q7_image.dict
# A partner's session with its code and a full copy runs to tens of KB.
extra=()
if [ "$which" = red ]; then extra=(-max_len=65536); fi
cd "$build/fuzz-crashes/$which"
exec "$build/fuzz/$target" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
     -dict="$dict" -artifact_prefix="$build/fuzz-crashes/$which/" "${extra[@]}" "$@" \
     "$build/fuzz-corpus/$which" $from
