#!/usr/bin/env bash
# Builds the project three ways and runs the tests: the whole suite in a
# normal build, the cross-thread tests under ThreadSanitizer, and the whole
# suite again under AddressSanitizer with UndefinedBehaviorSanitizer.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
status=0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/support/usb/tsan.supp}

build() { # build NAME [cmake options...]
  local dir="$top/build/$1"; shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$top/build/.configure.log" 2>&1 ||
    { cat "$top/build/.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -n 60 "$dir/build.log"; return 1; }
}

run() { # run NAME [ctest options...]
  local dir="$top/build/$1"; shift
  echo "=== tests: $(basename "$dir")"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@") || status=1
}

mkdir -p "$top/build"
build normal || exit 1
run normal

build tsan -DVK_SANITIZE=thread || exit 1
run tsan -L threads --no-tests=ignore

build asan -DVK_SANITIZE=address,undefined || exit 1
run asan

exit $status
