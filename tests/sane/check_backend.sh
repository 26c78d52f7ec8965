#!/bin/sh
# check_backend.sh LIBRARY - the back-end's file is what SANE's dll back-end
# opens: soname libsane-vkref.so.1, exactly the 13 sane_vkref_* entry points
# exported, and no transport library linked in (they are loaded at run time).
set -eu
lib=$1
fail() { echo "check_backend: $*" >&2; exit 1; }

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libsane-vkref.so.1" ] || fail "soname is '$soname', not libsane-vkref.so.1"

want="sane_vkref_cancel
sane_vkref_close
sane_vkref_control_option
sane_vkref_exit
sane_vkref_get_devices
sane_vkref_get_option_descriptor
sane_vkref_get_parameters
sane_vkref_get_select_fd
sane_vkref_init
sane_vkref_open
sane_vkref_read
sane_vkref_set_io_mode
sane_vkref_start"
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sed 's/@.*//' | sort)
[ "$got" = "$want" ] || fail "exports
$got
instead of
$want"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
case "$needed" in
  *velkor_net*|*tevi_usb*|*libusb*|*libsane.so*) fail "links what it should load or not need: $needed" ;;
esac
echo "check_backend: $lib: soname, 13 entry points, no transport linked"
