#!/usr/bin/env bash
# Rewrites the ABI baselines abi/velkor_net.abi and abi/tevi_usb.abi from the
# normal build (gcc, RelWithDebInfo, as in scripts/test-all.sh). Run it only
# after a deliberate change of an exported function, variable or record, and
# commit the new baselines in the same commit as the change; git diff abi/
# shows what changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/normal"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
CC=${CC:-gcc} CXX=${CXX:-g++} cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_ABI_CHECK=ON >/dev/null
cmake --build "$build" -j "$jobs" --target abi-baseline
git -C "$top" diff --stat -- abi/
