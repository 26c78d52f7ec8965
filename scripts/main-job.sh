#!/usr/bin/env bash
# Builds the libraries and shows what they offer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/normal" -j "$(nproc)" >/dev/null
for lib in velkor_net tevi_usb; do
  so=$(find "$top/build/normal" -name "lib$lib.so.1" | head -n 1)
  echo "$lib: $so"
  echo "  exports: $(nm -D --defined-only --format=posix "$so" | awk '{print $1}' | sort | tr '\n' ' ')"
done
echo "No scan job can run yet: the transfer functions are not built."
