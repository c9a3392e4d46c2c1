#!/usr/bin/env bash
# Builds what is committed (HEAD, without the work tree's uncommitted files) in a scratch
# clone and runs the tests whose names match the given regex (all tests without one).
# Usage: scripts/clean-check.sh [ctest-regex]
set -euo pipefail
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
dir=$(mktemp -d /tmp/clean-check.XXXXXX)
trap 'rm -rf "$dir"' EXIT
git clone -q "$top" "$dir/src"
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir/build" -j "$(nproc)"
if [ $# -gt 0 ]; then
  ctest --test-dir "$dir/build" -j "$(nproc)" --output-on-failure -R "$1"
else
  ctest --test-dir "$dir/build" -j "$(nproc)" --output-on-failure
fi
