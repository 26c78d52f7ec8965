#!/usr/bin/env bash
# main_job_jobs_check.sh SOURCE_DIR
# The main job's build takes its number of jobs from CMAKE_BUILD_PARALLEL_LEVEL
# when that is set, else one per core, at most 8. A cmake of this check's own,
# first on PATH, records the build's arguments and fails it, so that nothing
# is built and the job stops there.
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
cat > "$scratch/bin/cmake" <<'FAKE'
#!/bin/sh
[ "$1" = --build ] || exit 0
echo "$*" > "$VK_CMAKE_ARGS"
exit 1
FAKE
chmod +x "$scratch/bin/cmake"
fail() { echo "FAILED: $*"; exit 1; }

cores=$(nproc)
default=$(( cores < 8 ? cores : 8 ))
for level in "" 3 17; do
  rm -f "$scratch/args"
  if [ -n "$level" ]; then
    want=$level setting=(CMAKE_BUILD_PARALLEL_LEVEL="$level")
  else
    want=$default setting=(-u CMAKE_BUILD_PARALLEL_LEVEL)
  fi
  env "${setting[@]}" PATH="$scratch/bin:$PATH" VK_CMAKE_ARGS="$scratch/args" "$source/scripts/main-job.sh" \
    >/dev/null 2>&1 && fail "the job went on after a failed build"
  [ -f "$scratch/args" ] || fail "the job never built (CMAKE_BUILD_PARALLEL_LEVEL='$level')"
  args=$(cat "$scratch/args")
  [[ " $args " == *" -j $want "* ]] ||
    fail "CMAKE_BUILD_PARALLEL_LEVEL='$level': build with '$args', not -j $want"
done
echo "the main job builds with CMAKE_BUILD_PARALLEL_LEVEL jobs, else min(cores, 8)"
