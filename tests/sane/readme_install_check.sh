#!/bin/sh
# readme_install_check.sh SOURCE_DIR VKSIM - runs the blocks of
# backend/README.md marked "backend-readme-test" as they stand there: the
# packaging configure, build and install (of a copy of the source tree,
# into a scratch prefix), then scanimage with the two variables the README
# names, and SANE_DEBUG_DLL=4 with a wrong LD_LIBRARY_PATH. scanimage runs
# only as COMMAND of `vksim net` (private namespaces), with a config folder
# that can load vkref alone: the check refuses to run it otherwise.
set -eu
src=$1 vksim=$2
readme="$src/backend/README.md"
work=$(mktemp -d /tmp/vkref_readme.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "readme_install_check: $*" >&2; exit 1; }

# The fenced block right after the line <!-- backend-readme-test: NAME -->.
block() {
  awk -v tag="<!-- backend-readme-test: $1 -->" '
    $0 == tag { state = 1; next }
    state == 1 { if ($0 ~ /^```/) { state = 2; next } exit }
    state == 2 { if ($0 ~ /^```/) exit; print }
  ' "$readme"
}
build=$(block build) run=$(block run) debug=$(block debug)
for name in build run debug; do
  eval "text=\$$name"
  [ -n "$text" ] || fail "backend/README.md has no block marked backend-readme-test: $name"
done

mkdir "$work/src"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
prefix="$work/prefix"
(cd "$work/src" && env PREFIX="$prefix" sh -eu -c "$build") > "$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; fail "the README's build block failed"; }

# Only vkref can load from that config folder; nothing else of SANE's runs.
[ ! -e "$prefix/etc/sane.d/dll.conf" ] || fail "the install wrote a dll.conf"
[ "$(ls "$prefix/etc/sane.d/dll.d")" = vkref ] || fail "dll.d holds more than vkref"
[ "$(cat "$prefix/etc/sane.d/dll.d/vkref")" = vkref ] || fail "dll.d/vkref does not name vkref"

cd "$work"
out=$(env -u SANE_DEFAULT_DEVICE -u LD_LIBRARY_PATH -u SANE_CONFIG_DIR PREFIX="$prefix" \
  "$vksim" net --quiet -- sh -eu -c "$run" 2>&1) || fail "the README's run block failed: $out"
case "$out" in
  *"device \`vkref:net:10.77.0.2' is a QM F410TKJv flatbed scanner"*) ;;
  *) fail "scanimage -L did not list the simulated scanner: $out" ;;
esac

# The mistake the README warns of: the library folder instead of its sane folder.
wrong="LD_LIBRARY_PATH=$prefix/lib"
quiet=$(env -u SANE_DEFAULT_DEVICE "$wrong" SANE_CONFIG_DIR="$prefix/etc/sane.d" \
  "$vksim" net --quiet -- scanimage -L 2>&1) || fail "scanimage -L failed with $wrong: $quiet"
case "$quiet" in
  *"No scanners were identified"*) ;;
  *) fail "scanimage -L with $wrong: $quiet" ;;
esac
why=$(env -u SANE_DEFAULT_DEVICE "$wrong" SANE_CONFIG_DIR="$prefix/etc/sane.d" \
  "$vksim" net --quiet -- sh -eu -c "$debug" 2>&1) || fail "the README's debug block failed: $why"
case "$why" in
  *"couldn't find backend \`vkref'"*) ;;
  *) fail "SANE_DEBUG_DLL=4 does not say why vkref did not load: $why" ;;
esac
echo "readme_install_check: the README's build, run and debug blocks work against $prefix"
