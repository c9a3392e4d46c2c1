#!/usr/bin/env bash
# Tries the README's two commands as a new user of a fresh Debian 12 machine would: makes a
# Debian 12 root with debootstrap (only git and ca-certificates added), clones what is
# committed here (HEAD, not the work tree) into it with the root's own git, and runs there,
# as root (the root has no sudo, so deps.sh must run as root):
#   bash scripts/demo.sh   until the driver says it runs, then SIGTERM to the script, as a new
#                          user sends it: its exit code must be 0, and no driver may run on
#   bash scripts/test.sh   with TRELVANE_QUICK=1 (the normal build only) unless --full is given
# apt has the network (deps.sh runs first, as demo.sh would run it); the demo and the tests
# run in a network namespace of their own, so the driver's fixed ports meet nothing of the
# host's. Every mount is made in a mount namespace of its own and goes with it.
# Prints the figures at the end: seconds to the demo's running line, its exit code, the test
# command's time and its test count.
#
# Usage (as root): scripts/fresh-check.sh [--full]
#   FRESH_DIR   where the root is made (default: build-fresh/ in this checkout); the
#               downloaded packages are kept in FRESH_DIR/cache for the next run
#   FRESH_CPUS  the processors the demo and the tests run on (taskset list, default 0-3):
#               both scripts use as many jobs as nproc reports
#   FRESH_MIRROR  the Debian mirror (default http://deb.debian.org/debian)
set -euo pipefail
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
quick=1
for arg in "$@"; do
  case $arg in
    --full) quick=0 ;;
    *) echo "usage: $0 [--full]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "fresh-check.sh: debootstrap, chroot and the namespaces need root" >&2
  exit 2
fi
dir=$(realpath -m "${FRESH_DIR:-$top/build-fresh}")
cpus=${FRESH_CPUS:-0-3}
mirror=${FRESH_MIRROR:-http://deb.debian.org/debian}
root=$dir/root
head=$(git -C "$top" rev-parse HEAD)

if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi

# A root left by an earlier run: its mounts died with their namespace, but make sure before
# anything below it is removed.
if [ -e "$root" ]; then
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "fresh-check.sh: something is still mounted below $root" >&2
    exit 1
  fi
  rm -rf --one-file-system "$root"
fi
mkdir -p "$root" "$dir/cache/debootstrap" "$dir/cache/apt"

start=$SECONDS
echo "== debootstrap bookworm into $root"
debootstrap --include=git,ca-certificates \
  --cache-dir="$dir/cache/debootstrap" bookworm "$root" "$mirror" > "$dir/debootstrap.log" 2>&1 ||
  { tail -20 "$dir/debootstrap.log"; echo "fresh-check.sh: debootstrap failed" >&2; exit 1; }
cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# What the installer writes on every Debian machine, when debootstrap left none.
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
  > "$root/etc/hosts"
root_seconds=$((SECONDS - start))

# The commit goes in as a bundle; the root's git clones it, as a user clones the project.
git -C "$top" bundle create -q "$root/root/trelvane.bundle" HEAD

# The script that runs inside the root: stage "deps" with the network, stage "run" without.
cat > "$root/root/fresh-run.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
cd /root
stage=$1 quick=$2
if [ "$stage" = deps ]; then
  git -c advice.detachedHead=false clone -q trelvane.bundle trelvane
  cd trelvane
  git log --oneline -1
  # demo.sh's first step, run here while apt has the network.
  bash scripts/deps.sh
  exit 0
fi
cd trelvane
echo "processors: $(nproc)"

echo "== bash scripts/demo.sh (output in /root/demo.out)"
start=$SECONDS
bash scripts/demo.sh > /root/demo.out 2>&1 < /dev/null &
demo=$!
running=""
while kill -0 "$demo" 2>/dev/null; do
  if line=$(grep -m1 'running, status in' /root/demo.out); then running=$line; break; fi
  sleep 1
done
demo_seconds=$((SECONDS - start))
if [ -z "$running" ]; then
  wait "$demo" && status=0 || status=$?
  tail -40 /root/demo.out
  echo "fresh-check: the demo ended (exit code $status) before the driver said it runs"
  exit 1
fi
echo "$running"
driver=$(pgrep -P "$demo" -f 'System_Disk/Trelvane/trelvane_rx_5000' | head -1)
sleep 2  # a few passes of the main loop
kill -TERM "$demo"
wait "$demo" && demo_status=0 || demo_status=$?
if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
  kill -KILL "$driver"
  tail -40 /root/demo.out
  echo "fresh-check: the driver ran on after the demo script had ended"
  exit 1
fi
echo "status file after the end:"
sed 's/^/    /' demo/System_Disk/Trelvane/status.txt
echo "figure: demo: $demo_seconds s to the running line; exit code after SIGTERM $demo_status"
[ "$demo_status" = 0 ] || { tail -40 /root/demo.out; exit 1; }

echo "== TRELVANE_QUICK=$quick bash scripts/test.sh (output in /root/test.out)"
start=$SECONDS
TRELVANE_QUICK=$quick bash scripts/test.sh > /root/test.out 2>&1 < /dev/null && test_status=0 ||
  test_status=$?
test_seconds=$((SECONDS - start))
sed -n '/^== stage times/,$p' /root/test.out
# Each build's summary, named: the builds run the same tests, so that their lines are alike.
awk '/^== normal build/ { build = "normal build" }
     /^== AddressSanitizer/ { build = "AddressSanitizer+UBSan build" }
     /^== ThreadSanitizer/ { build = "ThreadSanitizer build" }
     /^[0-9]+% tests passed|tests failed out of|Total Test time/ { print build ": " $0 }
     /tests failed out of/ {
       match($0, /[0-9]+ tests failed out of [0-9]+/)
       print "figure: tests, " build ": " substr($0, RSTART, RLENGTH)
     }' /root/test.out
printf 'figure: tests: exit code %d after %d min %02d s\n' "$test_status" $((test_seconds / 60)) \
  $((test_seconds % 60))
if [ "$test_status" != 0 ]; then
  grep -E '^ *[0-9]+ - |\*\*\*Failed|Error|error:' /root/test.out | tail -40
  exit 1
fi
EOF

# Runs the stage in the root: its own mount namespace (and network namespace for "run"),
# the kernel's file systems mounted in it, a clean environment as a login would give.
in_root() {  # stage
  local net=()
  [ "$1" = run ] && net=(--net)
  unshare --mount --propagation private "${net[@]}" -- bash -c '
    set -euo pipefail
    r=$1 cache=$2 stage=$3 quick=$4 cpus=$5
    mount -t proc proc "$r/proc"
    mount -t sysfs sysfs "$r/sys"
    mount --bind /dev "$r/dev"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
    mount --bind "$r/dev/pts/ptmx" "$r/dev/ptmx"
    mount -t tmpfs -o mode=1777 shm "$r/dev/shm"
    mount --bind "$cache" "$r/var/cache/apt/archives"
    if [ "$stage" = run ]; then ip link set lo up; fi
    exec taskset -c "$cpus" chroot "$r" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
      SHELL=/bin/bash TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      nice bash /root/fresh-run.sh "$stage" "$quick"
  ' _ "$root" "$dir/cache/apt" "$1" "$quick" "$cpus"
}

echo "== scripts/deps.sh in the root (with the network)"
start=$SECONDS
in_root deps > "$dir/deps.log" 2>&1 ||
  { tail -30 "$dir/deps.log"; echo "fresh-check.sh: deps.sh failed in the root" >&2; exit 1; }
deps_seconds=$((SECONDS - start))
head -1 "$dir/deps.log"

echo "== the demo and the tests in the root (no network)"
in_root run 2>&1 | tee "$dir/run.log"
status=${PIPESTATUS[0]}
echo "== figures (commit ${head:0:7}, processors $cpus)"
echo "root made in $root_seconds s; deps.sh installed the packages in $deps_seconds s"
grep '^figure:' "$dir/run.log" | sed 's/^figure: //'
[ "$status" = 0 ] && echo "fresh-check: both commands green" || echo "fresh-check: FAILED"
exit "$status"
