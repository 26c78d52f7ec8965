#!/usr/bin/env bash
# Builds the project four ways, warnings as errors, and runs the tests: the
# whole suite in a normal build (with the ABI check against abi/*.abi), the
# cross-thread tests and the host matrix under ThreadSanitizer, a short run
# of every fuzz target (libFuzzer, clang), and the whole suite again under
# AddressSanitizer with UndefinedBehaviorSanitizer.
# FUZZ_SECONDS (default 60) sets the length of each fuzz run; 0 skips them.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/sim/usb/tsan.supp}

build() { # build NAME [cmake options...]
  local dir="$top/build/$1"; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_WERROR=ON "$@" >"$top/build/.configure.log" 2>&1 ||
    { cat "$top/build/.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -n 60 "$dir/build.log"; return 1; }
}

run() { # run NAME [ctest options...]
  local dir="$top/build/$1"; shift
  echo "=== tests: $(basename "$dir")"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@") || status=1
}

mkdir -p "$top/build"
# The ABI baselines describe this build (gcc, RelWithDebInfo, no sanitizer).
build normal -DVK_ABI_CHECK=ON || exit 1
run normal

build tsan -DVK_SANITIZE=thread || exit 1
run tsan -L "threads|host_matrix" --no-tests=ignore

fuzz_seconds=${FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  CC=clang CXX=clang++ build fuzz -DVK_FUZZ=ON -DBUILD_TESTING=OFF -DVK_SANITIZE=address,undefined || exit 1
  "$top/scripts/run-fuzzers.sh" "$top/build/fuzz" "$fuzz_seconds" || status=1
fi

build asan -DVK_SANITIZE=address,undefined || exit 1
run asan

exit $status
