#!/usr/bin/env bash
# Builds the driver, lays out a controller root in demo/ and starts the driver there.
# Usage: scripts/demo.sh [driver options]
# Files already in demo/ (settings, stored application, retain memory) are kept; only the
# executable is replaced. A fresh demo/ gets the demo application as its stored application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=(trelvane_rx_5000 rmod_bus)
[ -f tools/CMakeLists.txt ] && targets+=(q7_demo)
cmake --build build -j "$(nproc)" --target "${targets[@]}"

root=demo
folder="$root/System_Disk/Trelvane"
mkdir -p "$folder" "$root/Windows/Desktop"
install -m 755 build/trelvane_rx_5000 "$folder/trelvane_rx_5000"

if [ ! -e "$folder/controller.txt" ]; then
  cat > "$folder/controller.txt" <<'TXT'
# Simulated controller (keys in docs/root.md)
slots = 8
rotary = 0
dip = 0
serial = 0000000000000001
battery1 = good
battery2 = good
# The backplane: a 16-input board in slot 0, a 16-output board in slot 1 (docs/hardware.md)
slot0 = 6231
slot1 = 6251
TXT
fi
if [ ! -e "$folder/field_in.txt" ]; then
  cat > "$folder/field_in.txt" <<'TXT'
# Field inputs of the simulated boards, read again whenever this file changes (docs/hardware.md).
# The demo copies SWITCH0 (input 0 of slot 0) to LIGHT1; LIGHT0 blinks with LAMP.
slot0.in = 0x0001
TXT
fi
if [ ! -e "$folder/registry.txt" ]; then
  cat > "$folder/registry.txt" <<'TXT'
# Registry values the driver reads at start
[Comm\LAN1\Parms\TcpIp]
IpAddress = multi:"127.0.0.1"
Subnetmask = multi:"255.0.0.0"
[Comm\LAN2\Parms\TcpIp]
IpAddress = multi:"0.0.0.0"
Subnetmask = multi:"0.0.0.0"
TXT
fi

# The stand-in HMI program (docs/schedules-hmi.md: "The HMI link and the HMI program").
if [ ! -e "$folder/Sirevo-TSL.exe" ]; then
  install -m 755 tools/hmi_stand_in.py "$folder/Sirevo-TSL.exe"
fi

if [ ! -e "$folder/q7.cod" ] && [ -f build/demo/q7.cod ]; then
  install -m 644 build/demo/q7.cod "$folder/q7.cod"
fi

# The demo's remote modules on COM1 (README: "The demo's remote modules"): a socat pair whose
# ends lie in build/ (outside the controller ROOT), the bus on one end, the driver's COM1 on
# the other.
lines="$PWD/build"
if [ ! -e "$folder/serial_ports.txt" ]; then
  echo "com1 = $lines/com1" > "$folder/serial_ports.txt"
fi
if [ ! -e "$folder/rmod_com1.txt" ]; then
  cat > "$folder/rmod_com1.txt" <<'TXT'
# The simulated module bus on COM1 (docs/hardware.md "The simulated module bus"): an
# 8-input/8-output module, a 16-output module and a 14-input module.
baud = 9600
addr1 = 4592
addr2 = 4953
addr3 = 4526
TXT
fi
if [ ! -e "$folder/rmod_com1_in.txt" ]; then
  cat > "$folder/rmod_com1_in.txt" <<'TXT'
# Live inputs and faults of the modules on COM1, read again whenever this file changes.
# The demo copies RIN0 (input 0 of the module at address 3) to RDO0 (module 1, output 0).
addr3.di0 = 1
TXT
fi
helpers=()
stop_helpers() {
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${helpers[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_helpers EXIT
rm -f "$lines/com1" "$lines/com1-bus"
socat "pty,raw,echo=0,link=$lines/com1" "pty,raw,echo=0,link=$lines/com1-bus" &
helpers+=($!)
for _ in $(seq 50); do [ -e "$lines/com1-bus" ] && break; sleep 0.1; done
build/sim/rmod_bus/rmod_bus "$folder/rmod_com1.txt" "$lines/com1-bus" &
helpers+=($!)

echo "Field inputs: $folder/field_in.txt, field outputs: $folder/field_out.txt"
echo "Remote modules on COM1: $folder/rmod_com1_in.txt, their state: $folder/rmod_com1_out.txt"
echo "Starting the driver in $root (Ctrl+C ends it in order; 'e' + Enter is End Driver)"
# The driver runs beside this script, which waits for it, so that a SIGTERM or SIGINT sent to
# the script reaches the driver (a shell runs its traps only between commands) and the
# helpers end after the driver, never before. It keeps the terminal as its input.
"$folder/trelvane_rx_5000" "$@" <&0 &
driver=$!

# Ctrl+C (and any signal sent to the whole process group) reaches the driver as well as the
# script. The driver's first stop signal puts both back to their default, so that a second
# ends it at once: a signal that the driver takes itself within half a second is not passed
# on again. Once the script has passed one on, it passes on every later one, as the driver
# would take it (a second one ends a stop that hangs).
takes_stop_signals() {  # true until the driver has taken SIGINT or SIGTERM
  local key value caught="" ignored=0
  while read -r key value; do
    case $key in
      SigCgt:) caught=$value ;;
      SigIgn:) ignored=$value ;;
    esac
  done 2>/dev/null < "/proc/$driver/status" || return 1
  [ -n "$caught" ] || return 1
  # SIGINT (bit 1): caught once the handler is in place, ignored before (this shell starts
  # background commands so), at its default once a stop signal came.
  (( ((16#$caught | 16#$ignored) >> 1) & 1 ))
}
passed=0 interrupted=0
pass_on() {  # signal
  interrupted=1
  if [ "$passed" = 0 ]; then
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      takes_stop_signals || return 0
      sleep 0.05
    done
  fi
  passed=1
  kill -s "$1" "$driver" 2>/dev/null || true
}
trap 'pass_on TERM' TERM
trap 'pass_on INT' INT
# A trap ends the wait early; the driver's own status comes from the wait after it.
while :; do
  interrupted=0
  wait "$driver" && status=0 || status=$?
  [ "$interrupted" = 1 ] || break
done
# A driver that was killed leaves its panel's rows set aside from the terminal's scrolling
# region: the whole screen scrolls again (the cursor stays where it is).
if [ -t 1 ]; then printf '\0337\033[r\0338'; fi
exit "$status"
