#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, then the same tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer; then checks
# that each source folder includes only the folders below it (scripts/check-layers.py) and that
# every link of the documentation pages finds its page and heading (scripts/check-docs.py).
# TRELVANE_QUICK=1 runs the normal build only. Each stage's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stages=()
failed=""
timed() {  # label, command...
  local label=$1; shift
  local start=$SECONDS status=0
  "$@" || status=$?
  stages+=("$(printf '%-34s %4d min %02d s' "$label" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))")
  [ "$status" = 0 ] || failed=$label
  return $status
}
report() {
  local status=$?
  echo "== stage times ($jobs jobs)"
  ((${#stages[@]} == 0)) || printf '%s\n' "${stages[@]}"
  printf '%-34s %4d min %02d s\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
  if [ -n "$failed" ]; then
    echo "== failed: $failed (exit code $status)"
  elif [ "$status" != 0 ]; then
    echo "== failed (exit code $status)"
  fi
}
trap report EXIT

# Quiet when it succeeds; its whole output when it fails, which says what is missing.
configure() {  # build-folder, extra cmake arguments...
  local dir=$1 log status=0; shift
  log=$(mktemp)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$log" 2>&1 || status=$?
  [ "$status" = 0 ] || cat "$log" >&2
  rm -f "$log"
  return $status
}

run() {  # name, build-folder, extra cmake arguments...
  local name=$1 dir=$2; shift 2
  timed "$name: configure" configure "$dir" "$@"
  timed "$name: build" cmake --build "$dir" -j "$jobs"
  timed "$name: tests" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

timed "packages (deps.sh)" bash scripts/deps.sh
echo "== normal build"
run normal build
if [ "${TRELVANE_QUICK:-0}" != 1 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run "AddressSanitizer+UBSan" build-asan -DTRELVANE_SANITIZE=address -DTRELVANE_BENCH=OFF
  echo "== ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run ThreadSanitizer build-tsan -DTRELVANE_SANITIZE=thread -DTRELVANE_BENCH=OFF
fi
echo "== source layers"
timed "layers (check-layers.py)" python3 scripts/check-layers.py
echo "== documentation links"
timed "docs (check-docs.py)" python3 scripts/check-docs.py
