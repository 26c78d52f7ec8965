#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR SECONDS
# Runs every libFuzzer binary of BUILD_DIR for SECONDS each, all at once,
# starting from a scratch copy of its seed corpus, and prints one line per
# target: executions, corpus size and whether it crashed.
set -uo pipefail
build=$(cd "$1" && pwd) seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob
fuzzers=("$build"/fuzz/fuzz_*)
echo "=== fuzz: ${#fuzzers[@]} targets, ${seconds} s each"
pids=()
for bin in "${fuzzers[@]}"; do
  name=${bin##*/fuzz_}
  mkdir -p "$scratch/$name/corpus" "$scratch/$name/crash"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$scratch/$name/corpus/"
  (cd "$scratch/$name/crash" &&
   "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/$name/crash/" \
     "$scratch/$name/corpus" >"$scratch/$name/log" 2>&1; echo $? >"$scratch/$name/rc") &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
status=0
for bin in "${fuzzers[@]}"; do
  name=${bin##*/fuzz_}
  rc=$(cat "$scratch/$name/rc")
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$scratch/$name/log")
  corpus=$(ls "$scratch/$name/corpus" | wc -l)
  crashes=$(ls "$scratch/$name/crash" | wc -l)
  printf 'fuzz %-32s executions %-10s corpus %-5s crashes %s\n' "$name" "${execs:-?}" "$corpus" "$crashes"
  if [ "$rc" != 0 ] || [ "$crashes" != 0 ]; then
    status=1
    tail -n 40 "$scratch/$name/log"
  fi
done
exit $status
