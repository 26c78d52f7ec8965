#!/usr/bin/env bash
# The main job: builds the project, then runs whole scan jobs through the
# host tool vkscan against simulated scanners, and writes the scanned images
# as PNG files under build/main-job/.
#  - network: two simulated scanners (vksim net), `vkscan list` finds both,
#    `vkscan scan` scans the second one;
#  - USB: one simulated scanner (vksim usb), listed and scanned;
#  - SANE: as a user scans, with scanimage through the back-end vkref:
#    `scanimage -L` lists both simulated scanners, then one network and one
#    USB scan to PNG (SANE_CONFIG_DIR names a folder whose dll.conf lists
#    only vkref, so no other back-end of the machine runs).
#  - last, vkscan doctor against the simulated scanners (network, USB, SANE).
# Everything on the network side happens in private namespaces that vksim
# makes; nothing is sent in the machine's own network.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/normal"
out="$top/build/main-job"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of build jobs; else
# one per core, at most 8.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
cmake --build "$build" -j "$jobs" >/dev/null
vkscan="$build/tools/vkscan/vkscan"
vksim="$build/tools/vksim/vksim"
mkdir -p "$out"
rm -f "$out"/*.png

size=640x480          # 921600 bytes of RGB
rate=50000000         # simulated scanner rate, bytes per second

echo "== network: two simulated scanners"
net_job=$("$vksim" net --scanners 2 --model "QM F410TKJv" --model "QM F412TKJv" --rate "$rate" -- \
  sh -c '"$1" list --net && "$1" scan net:10.77.0.3 --size "$2" -o "$3"' sh \
  "$vkscan" "$size" "$out/net-scan.png" 2>&1)
echo "$net_job"

echo "== USB: one simulated scanner"
usb_job=$("$vksim" usb --model "QM F411TK" --rate "$rate" -- "$vkscan" list --usb 2>&1 &&
  "$vksim" usb --quiet --model "QM F411TK" --rate "$rate" -- \
    "$vkscan" scan usb:2 --size 320x240 -o "$out/usb-scan.png" 2>&1)
echo "$usb_job"

echo "== SANE: scanimage through the back-end vkref"
sane_conf="$out/sane-conf"
mkdir -p "$sane_conf"
echo vkref > "$sane_conf/dll.conf"
sane_job=$(unset SANE_DEFAULT_DEVICE
  export SANE_CONFIG_DIR="$sane_conf" LD_LIBRARY_PATH="$build/backend${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  "$vksim" usb --quiet --model "QM F411TK" --rate "$rate" -- "$vksim" net --quiet --rate "$rate" -- \
    sh -c 'scanimage -L &&
      scanimage -d vkref:net:10.77.0.2 --resolution 150 --format png -o "$1/net-sane.png" &&
      scanimage -d vkref:usb:2 --mode Gray --resolution 75 --format png -o "$1/usb-sane.png" &&
      echo "scanimage: vkref:net:10.77.0.2 -> $1/net-sane.png, vkref:usb:2 -> $1/usb-sane.png"' sh "$out" 2>&1)
echo "$sane_job"

echo "== results"
for f in "$out"/net-scan.png "$out"/usb-scan.png "$out"/net-sane.png "$out"/usb-sane.png; do
  [ -s "$f" ] || { echo "missing $f" >&2; exit 1; }
done
# The last line of each job is vkscan's summary: size, bytes, time, rate, file.
echo "network job: $(tail -n 1 <<<"$net_job")"
echo "USB job:     $(tail -n 1 <<<"$usb_job")"
echo "SANE jobs:   $(tail -n 1 <<<"$sane_job")"

# Last, vkscan doctor against the simulated scanners: both networks' and
# the USB scanner's checks, and SANE's reading of a config folder of the
# job whose vkref.conf names the second network scanner.
echo "== doctor: vkscan doctor against the simulated scanners"
doctor_conf="$out/doctor-conf"
mkdir -p "$doctor_conf"
echo vkref > "$doctor_conf/dll.conf"
echo "net 10.77.0.3" > "$doctor_conf/vkref.conf"
(unset SANE_DEFAULT_DEVICE
  export SANE_CONFIG_DIR="$doctor_conf" LD_LIBRARY_PATH="$build/backend${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  "$vksim" usb --quiet --model "QM F411TK" -- "$vksim" net --quiet --scanners 2 --model "QM F410TKJv" --model "QM F412TKJv" -- "$vkscan" doctor)
