#!/bin/sh
# check_internal_calls.sh LIBRARY
#
# Fails when the library calls one of its own exported functions through
# the dynamic linker. Such a call would go to a host's function of the same
# name (GetTickCount, Read, ...) whenever the host defines one; inside the
# library the hidden operations must be called instead. Exported variables
# are meant to be reached through the dynamic linker (a host may assign
# them, even by copy relocation), so they are not reported.
set -eu
lib=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only "$lib" | awk '$2 == "T" || $2 == "W" || $2 == "i" { print $3 }' | sed 's/@.*//' | sort -u >"$tmp/exported"
[ -s "$tmp/exported" ] || { echo "no exported functions found in $lib"; exit 1; }
readelf -W -r "$lib" | awk 'NF >= 5 && $1 ~ /^[0-9a-f]+$/ { print $5 }' | sed 's/@.*//' | sort -u >"$tmp/relocated"
calls=$(comm -12 "$tmp/exported" "$tmp/relocated")
if [ -n "$calls" ]; then
  echo "$lib reaches its own exported functions through the dynamic linker:"
  printf '  %s\n' $calls
  exit 1
fi
echo "$lib: no internal call of an exported function"
