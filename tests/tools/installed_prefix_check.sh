#!/usr/bin/env bash
# installed_prefix_check.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
# Installs the build into a scratch prefix (not the configured one), then,
# in a mount namespace of its own where the build and source trees are
# hidden under empty tmpfs mounts, checks what a user of that prefix gets:
#  - the installed vkscan loads the library installed beside it (also
#    while the build tree is there), and with that library gone names
#    every place it tried;
#  - the installed vksim runs both simulators (the USB one through its
#    installed preload library) and replays a recorded USB session (through
#    its installed replay libraries);
#  - `man vkscan` and `man vksim` find the installed pages, and the
#    Wireshark dissector lies in share/vktransport;
#  - the example hosts build against the prefix (pkg-config, and the CMake
#    package for the USB library) and run under the installed vksim;
#  - the README's line for a prefix outside the loader's search builds a
#    host that runs without LD_LIBRARY_PATH.
set -euo pipefail

if [ -z "${VK_TREES_HIDDEN:-}" ]; then
  build=$(cd "$1" && pwd -P) source=$(cd "$2" && pwd -P)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
  cp -r "$source/examples" "$scratch/examples"
  cp "$source/README.md" "$scratch/README.md"
  cp "$source/tests/record/data/usb-scan-64x48.vks" "$scratch/usb-scan-64x48.vks"
  # While the build tree is there, the installed vkscan still takes the
  # library installed beside it.
  libdir=$(dirname "$(find "$scratch/prefix" -name libvelkor_net.so.1)")
  out=$(LD_DEBUG=files "$scratch/prefix/bin/vksim" net --quiet -- "$scratch/prefix/bin/vkscan" list --net 2>&1) ||
    { echo "FAILED: list --net: $out"; exit 1; }
  grep -q "file=$libdir/libvelkor_net.so.1 " <<<"$out" ||
    { echo "FAILED: the installed vkscan took another library than the one beside it: $out"; exit 1; }
  unshare_opts=(--mount)
  [ "$(id -u)" = 0 ] || unshare_opts=(--mount --map-root-user)
  VK_TREES_HIDDEN=1 unshare "${unshare_opts[@]}" -- bash "$0" "$build" "$source" "${3:-}" "$scratch"
  exit
fi

build=$1 source=$2 san=${3:+-fsanitize=$3} scratch=$4
mount --make-rprivate /
for tree in "$build" "$source"; do # inner first: a build tree may lie in the source tree
  mount -t tmpfs vk-hidden "$tree"
done
[ ! -e "$build/tools/vkscan/vkscan" ] || { echo "the build tree is still visible"; exit 1; }

prefix=$scratch/prefix
libdir=$(dirname "$(find "$prefix" -name libvelkor_net.so.1)")
vkscan=$prefix/bin/vkscan vksim=$prefix/bin/vksim
fail() { echo "FAILED: $*"; exit 1; }

# vkscan takes the library beside it: the loader names the file it opened.
out=$(LD_DEBUG=files "$vksim" net --quiet -- "$vkscan" list --net 2>&1) || fail "list --net: $out"
grep -q "1 scanner found" <<<"$out" || fail "list --net found nothing: $out"
grep -q "file=$libdir/libvelkor_net.so.1 " <<<"$out" || fail "not the library beside vkscan: $out"
out=$("$vksim" usb --quiet -- "$vkscan" scan usb:2 --size 8x8 -o "$scratch/u.png" 2>&1) || fail "usb scan: $out"
[ -s "$scratch/u.png" ] || fail "no image from the USB scan"
# The USB replay preloads the libraries installed in the prefix: the loader
# names the files it initialised.
out=$(LD_DEBUG=files "$vksim" replay "$scratch/usb-scan-64x48.vks" -- \
  "$vkscan" scan usb:2 --size 64x48 -o "$scratch/r.png" 2>&1) || fail "usb replay: $out"
for lib in libvksim_usb_replay_preload.so libvksim_usb_replayer.so; do
  grep -q "calling init: $libdir/vksim/$lib\$" <<<"$out" || fail "usb replay: no $libdir/vksim/$lib: $out"
done
grep -q "the program followed $scratch/usb-scan-64x48.vks to its end" <<<"$out" || fail "usb replay: $out"
[ -s "$scratch/r.png" ] || fail "no image from the USB replay"
# The Wireshark dissector lies in the prefix's share folder, where README.md says.
[ -s "$prefix/share/vktransport/vktransport.lua" ] || fail "no share/vktransport/vktransport.lua"

# With the library gone, vkscan says where it looked.
mkdir "$scratch/aside"
mv "$libdir"/libvelkor_net.so* "$scratch/aside/"
if ! ldconfig -p | grep -q 'libvelkor_net\.so\.1 '; then
  set +e
  out=$("$vksim" net --quiet -- "$vkscan" list --net 2>&1)
  rc=$?
  set -e
  [ "$rc" = 3 ] || fail "exit status $rc without the library: $out"
  want="vkscan: cannot load libvelkor_net.so.1: tried $libdir/libvelkor_net.so.1 (cannot open shared object file: No such file or directory); libvelkor_net.so.1 by the loader's search ("
  [[ "$out" == "$want"* ]] || fail "no list of the places tried: $out"
fi
mv "$scratch/aside"/* "$libdir/"

# The manual pages.
for page in vkscan vksim; do
  [ "$(MANPATH=$prefix/share/man man -w $page)" = "$prefix/share/man/man1/$page.1" ] || fail "man -w $page"
  MANPATH=$prefix/share/man MANWIDTH=80 man $page 2>&1 | grep -q "^SYNOPSIS" || fail "man $page shows no page"
done

# The example hosts, as the README builds them, against the installed tree.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cd "$scratch/examples"
for lib in net usb; do
  pc=$([ $lib = net ] && echo velkor_net || echo tevi_usb)
  cc -std=c99 -Wall -Wextra -Werror -pedantic $san ${lib}_host.c $(pkg-config --cflags --libs $pc) -o "$scratch/${lib}_host"
done
out=$(LD_LIBRARY_PATH=$libdir "$vksim" net --quiet -- "$scratch/net_host" 2>&1) || fail "net_host: $out"
grep -q '^status of 10.77.0.2: model "QM F410TKJv"' <<<"$out" || fail "net_host: $out"
# The README's run-path line, as written there, from the folder above examples/.
rpath_line=$(grep -m1 -e '^cc examples/net_host\.c .*-Wl,-rpath' "$scratch/README.md") ||
  fail "the README shows no -Wl,-rpath line for net_host"
(cd "$scratch" && cc() { command cc $san "$@"; } && eval "$rpath_line") || fail "the README's line: $rpath_line"
out=$(env -u LD_LIBRARY_PATH "$vksim" net --quiet -- "$scratch/net_host" 2>&1) ||
  fail "the README's net_host without LD_LIBRARY_PATH: $out"
grep -q '^status of 10.77.0.2: model "QM F410TKJv"' <<<"$out" || fail "the README's net_host: $out"
mkdir "$scratch/cmake-host"
cat > "$scratch/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(vktransport REQUIRED)
add_executable(usb_host "$scratch/examples/usb_host.c")
target_link_libraries(usb_host vktransport::tevi_usb)
CMAKE
cmake -S "$scratch/cmake-host" -B "$scratch/cmake-host/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
cmake --build "$scratch/cmake-host/build" >/dev/null
out=$(LD_LIBRARY_PATH=$libdir "$vksim" usb --quiet -- "$scratch/cmake-host/build/usb_host" 2>&1) || fail "usb_host: $out"
grep -q '^status of usb:2: model "QM F410TKJv"' <<<"$out" || fail "usb_host: $out"
echo "installed prefix usable with the build tree hidden"
