#!/usr/bin/env bash
# check_abi.sh check|update LIBRARY BASELINE SOURCE_DIR
# The ABI of LIBRARY as libabigail's abidw reads it from the debug
# information: the exported functions and variables with their symbol
# versions, their types and the layout of every record they reach. "check"
# compares it with the committed BASELINE through abidiff and fails on any
# difference, harmless ones included; "update" writes it to BASELINE.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 check|update LIBRARY BASELINE SOURCE_DIR" >&2; exit 2; }
mode=$1 lib=$2 baseline=$3 source=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
current="$scratch/$(basename "$baseline")"
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
  --exported-interfaces-only --drop-undefined-syms \
  --out-file "$current.raw" "$lib"
# Source paths relative to the tree, so the baseline holds no build
# machine's folder (abidiff does not compare them).
sed "s|path='$source/|path='|" "$current.raw" >"$current"

case $mode in
update)
  cp "$current" "$baseline"
  echo "wrote $baseline"
  ;;
check)
  if abidiff --harmless "$baseline" "$current" >"$scratch/report"; then
    echo "$(basename "$lib"): ABI as in $(basename "$baseline")"
  else
    cat "$scratch/report"
    echo "The ABI of $(basename "$lib") differs from its baseline $baseline (above)."
    echo "If the change is deliberate, run scripts/update-abi-baseline.sh and commit the"
    echo "new baseline in the same commit as the change."
    exit 1
  fi
  ;;
*)
  echo "usage: $0 check|update LIBRARY BASELINE SOURCE_DIR" >&2
  exit 2
  ;;
esac
