#!/usr/bin/env bash
# Figures of the SANE back-end vkref under scanimage against the simulated
# network scanner, each against a baseline measured in the same run:
#
#  throughput  a 2480x3508 colour scan (300 dpi, A4) through scanimage and
#              vkref against vkscan's scan of the same size on the same
#              simulated scanner, in ABBA pairs (vkscan, scanimage ...,
#              scanimage, vkscan). vkscan's transfer is its own figure (from
#              the command written to the last image byte). scanimage's is
#              taken two ways: a whole run less a run of a one-pixel window
#              (what grows with the image: the transfer and the file), and,
#              with -v, from its "scanning image" line (sane_start done) to
#              its "read N bytes in total" line (but -v also makes scanimage
#              look at every byte for min/max, so that figure is low).
#              Prints each pair's ratios scanimage/vkscan and their medians.
#  cancel      SIGINT to scanimage mid-scan until it has ended (exit 2), on a
#              silent scanner (one byte a second) and on a streaming one
#              (1 MB/s, so the scan is still running), over both transports.
#
#   frontend_figures.sh BUILD_DIR [PAIRS [CANCELS [SIDE]]]   (SIDE: image width and height, default 2480x3508)
#
# Everything runs under vksim, in its private namespaces, with a SANE
# config folder whose dll.conf lists only vkref.
set -euo pipefail
build=$(cd "$1" && pwd)
pairs=${2:-5}
cancels=${3:-5}
side=${4:-2480x3508}
vksim="$build/tools/vksim/vksim"
vkscan="$build/tools/vkscan/vkscan"
scratch=$(mktemp -d /tmp/vkref_figures.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/conf"
echo vkref > "$scratch/conf/dll.conf"
unset SANE_DEFAULT_DEVICE
export SANE_CONFIG_DIR="$scratch/conf" LD_LIBRARY_PATH="$build/backend${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export VKF_VKSCAN="$vkscan" VKF_SCRATCH="$scratch" VKF_PAIRS="$pairs" VKF_CANCELS="$cancels" VKF_SIDE="$side"

width=${side%x*}
height=${side#*x}
# scanimage's window in mm for width x height pixels at 300 dpi.
mm() { awk -v px="$1" 'BEGIN { printf "%.4f", px * 25.4 / 300 }'; }
export VKF_X_MM=$(mm "$width") VKF_Y_MM=$(mm "$height")

echo "== throughput: ${side} colour, ABBA pairs (A vkscan, B scanimage through vkref)"
"$vksim" net --quiet -- /bin/bash -c '
set -euo pipefail
# Seconds between the two lines of scanimage -v, stamped as they come by
# this shell (already running, so no start-up of its own in between).
scanimage_transfer() {
  scanimage -v -d vkref:net:10.77.0.2 --resolution 300 -x "$VKF_X_MM" -y "$VKF_Y_MM" -o "$VKF_SCRATCH/b.pnm" 2>&1 >/dev/null | {
    start="" end=""
    while IFS= read -r line; do
      case $line in
        *"scanning image of size"*) start=$EPOCHREALTIME ;;
        *"bytes in total"*) end=$EPOCHREALTIME ;;
      esac
    done
    awk -v s="$start" -v e="$end" "BEGIN { printf \"%.6f\", e - s }"
  }
}
# Seconds of a whole scanimage run without -v, to a file.
scanimage_wall() {
  local s=$EPOCHREALTIME
  scanimage -d vkref:net:10.77.0.2 --resolution 300 -x "$1" -y "$2" -o "$VKF_SCRATCH/c.pnm" 2>/dev/null
  awk -v s="$s" -v e="$EPOCHREALTIME" "BEGIN { printf \"%.6f\", e - s }"
}
vkscan_transfer() {
  "$VKF_VKSCAN" scan net:10.77.0.2 --size "$VKF_SIDE" -o "$VKF_SCRATCH/a.png" |
    sed -n "s/.* bytes in \([0-9.]*\) s .*/\1/p"
}
ratios=() walls=()
for p in $(seq "$VKF_PAIRS"); do
  a1=$(vkscan_transfer); b1=$(scanimage_transfer)
  # The same without -v: a whole run less a run of a one-pixel window.
  big=$(scanimage_wall "$VKF_X_MM" "$VKF_Y_MM"); small=$(scanimage_wall 0.0847 0.0847)
  b2=$(scanimage_transfer); a2=$(vkscan_transfer)
  r=$(awk -v a1="$a1" -v a2="$a2" -v b1="$b1" -v b2="$b2" "BEGIN { printf \"%.3f\", (a1 + a2) / (b1 + b2) }")
  w=$(awk -v a1="$a1" -v a2="$a2" -v big="$big" -v small="$small" "BEGIN { printf \"%.3f\", (a1 + a2) / 2 / (big - small) }")
  ratios+=("$r") walls+=("$w")
  echo "pair $p: vkscan $a1 s, $a2 s; scanimage run $big s less $small s: ratio $w; scanimage -v $b1 s, $b2 s: ratio $r"
done
median() { sort -n | awk -v what="$1" "{ v[NR] = \$1 } END { printf \"%s: median %s (min %s, max %s, %d pairs)\n\", what, v[int((NR + 1) / 2)], v[1], v[NR], NR }"; }
printf "%s\n" "${walls[@]}" | median "throughput ratio scanimage/vkscan (whole runs)"
printf "%s\n" "${ratios[@]}" | median "throughput ratio scanimage -v/vkscan (-v lines)"
'

# One cancel: scanimage in the background, SIGINT once it has started
# reading (1 s), then the time until it ended; prints "ms exit".
cancel_script='
set -u
out="$VKF_SCRATCH/cut.pnm"
scanimage -d "$1" -o "$out" 2>/dev/null & pid=$!
sleep 1
t0=$(date +%s%N); kill -INT $pid; wait $pid; rc=$?; t1=$(date +%s%N)
echo "$(( (t1 - t0) / 1000000 )) $rc"
'
unended=0
for transport in net usb; do
  device=vkref:net:10.77.0.2
  [ "$transport" = usb ] && device=vkref:usb:2
  for scanner in silent streaming; do
    rate=1
    [ "$scanner" = streaming ] && rate=1000000
    times=()
    for i in $(seq "$cancels"); do
      # Bounded: a run that does not end in 60 s is reported, not waited for.
      if ! res=$(timeout -k 5 60 "$vksim" "$transport" --quiet --rate "$rate" -- /bin/bash -c "$cancel_script" sh "$device"); then
        echo "  (run $i: did not end within 60 s)"
        unended=$((unended + 1))
        continue
      fi
      [ "${res#* }" = 2 ] || echo "  (run $i: exit ${res#* }, not 2)"
      times+=("${res% *}")
    done
    printf "%s\n" "${times[@]}" | sort -n | awk -v what="cancel $transport $scanner" \
      '{ v[NR] = $1 } END { printf "%s: median %d ms (min %d, max %d, %d runs)\n", what, v[int((NR + 1) / 2)], v[1], v[NR], NR }'
  done
done
[ "$unended" = 0 ] || { echo "$unended cancel runs did not end" >&2; exit 1; }
