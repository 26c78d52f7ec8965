#!/bin/sh
# install_check.sh BUILD_DIR BACKEND_DIR CONFIG_DIR - installs the build
# into a scratch prefix and checks the back-end's files: the library in
# SANE's back-end folder, vkref.conf and dll.d/vkref in SANE's config
# folder (both given relative to the prefix), and that the installed
# back-end loads both transports from the installed tree's library folder
# (no other copy is on the loader's path), and without the USB library
# still loads the network one. Only sane_vkref_init runs: no front-end, no
# network traffic.
set -eu
build=$1 backend_dir=$2 config_dir=$3
stage=$(mktemp -d /tmp/vkref_install.XXXXXX)
trap 'rm -rf "$stage"' EXIT
fail() { echo "install_check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage" > "$stage/install.log" 2>&1 || { cat "$stage/install.log" >&2; fail "install failed"; }
lib="$stage/$backend_dir/libsane-vkref.so.1"
[ -e "$lib" ] || fail "no $lib"
[ -f "$stage/$config_dir/vkref.conf" ] || fail "no $config_dir/vkref.conf"
[ "$(cat "$stage/$config_dir/dll.d/vkref")" = "vkref" ] || fail "$config_dir/dll.d/vkref does not name vkref"
readelf -d "$lib" | grep -q 'RUNPATH\|RPATH' && fail "the installed back-end keeps a run path"

mkdir "$stage/empty-config"
out=$(env -u LD_LIBRARY_PATH SANE_CONFIG_DIR="$stage/empty-config" SANE_DEBUG_VKREF=3 /usr/bin/python3 -c '
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
version = ctypes.c_int(0)
sys.exit(lib.sane_vkref_init(ctypes.byref(version), None))
' "$lib" 2>&1) || fail "sane_vkref_init failed: $out"
case "$out" in
  *"left out"*) fail "a transport did not load from the installed tree: $out" ;;
esac
echo "install_check: $backend_dir/libsane-vkref.so.1, $config_dir/vkref.conf and dll.d/vkref; both transports load"

# Without the USB library the back-end still loads, says so in one line that
# names each place tried once, and keeps the network.
rm -f "$stage"/lib*/libtevi_usb.so* "$stage"/lib/*/libtevi_usb.so*
out=$(env -u LD_LIBRARY_PATH SANE_CONFIG_DIR="$stage/empty-config" SANE_DEBUG_VKREF=1 /usr/bin/python3 -c '
import ctypes, sys
sys.exit(ctypes.CDLL(sys.argv[1]).sane_vkref_init(None, None))
' "$lib" 2>&1) || fail "sane_vkref_init failed without the USB library: $out"
[ "$(printf '%s\n' "$out" | grep -c 'left out')" = 1 ] || fail "not one line for the missing library: $out"
case "$out" in
  "[vkref] USB transport left out: "*) ;;
  *) fail "unexpected lines without the USB library: $out" ;;
esac
# Two places tried (beside the back-end, then the loader's search), each named once.
[ "$(printf '%s\n' "$out" | grep -o 'libtevi_usb\.so\.1' | wc -l)" = 2 ] ||
  fail "the places tried are not named once each: $out"
case "$out" in
  *"network transport left out"*) fail "the network transport did not load without the USB library: $out" ;;
esac
echo "install_check: without libtevi_usb.so.1 the back-end keeps the network transport"
