#!/usr/bin/env bash
# Builds the driver, lays out a controller root in demo/ and starts the driver there.
# Usage: scripts/demo.sh [driver options]
# Files already in demo/ (settings, stored application, retain memory) are kept; only the
# executable is replaced. A fresh demo/ gets the demo application as its stored application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=(trelvane_rx_5000)
[ -f tools/CMakeLists.txt ] && targets+=(q7_demo)
cmake --build build -j "$(nproc)" --target "${targets[@]}"

root=demo
folder="$root/System_Disk/Trelvane"
mkdir -p "$folder" "$root/Windows/Desktop"
install -m 755 build/trelvane_rx_5000 "$folder/trelvane_rx_5000"

if [ ! -e "$folder/controller.txt" ]; then
  cat > "$folder/controller.txt" <<'TXT'
# Simulated controller (keys in README.md)
slots = 8
rotary = 0
dip = 0
serial = 0000000000000001
battery1 = good
battery2 = good
# The backplane: a 16-input board in slot 0, a 16-output board in slot 1 (README)
slot0 = 6231
slot1 = 6251
TXT
fi
if [ ! -e "$folder/field_in.txt" ]; then
  cat > "$folder/field_in.txt" <<'TXT'
# Field inputs of the simulated boards, read again whenever this file changes (README).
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

# The stand-in HMI program (README: "The HMI link and the HMI program").
if [ ! -e "$folder/Sirevo-TSL.exe" ]; then
  install -m 755 tools/hmi_stand_in.py "$folder/Sirevo-TSL.exe"
fi

if [ ! -e "$folder/q7.cod" ] && [ -f build/demo/q7.cod ]; then
  install -m 644 build/demo/q7.cod "$folder/q7.cod"
fi

echo "Field inputs: $folder/field_in.txt, field outputs: $folder/field_out.txt"
echo "Starting the driver in $root (Ctrl+C ends it in order; 'e' + Enter is End Driver)"
exec "$folder/trelvane_rx_5000" "$@"
