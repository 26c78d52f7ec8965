#!/usr/bin/env bash
# install_check.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
# Installs the build into a scratch prefix, then builds and runs a small C
# host against it through pkg-config (both libraries) and through the CMake
# package config. Then a packager's staged install (prefix /usr, DESTDIR):
# every file lands below DESTDIR, the expected ones among them.
set -euo pipefail
build=$1 source=$2
san=${3:+-fsanitize=$3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
pcdir=$(dirname "$(find "$scratch/prefix" -name velkor_net.pc)")
libdir=$(dirname "$pcdir")
export PKG_CONFIG_PATH=$pcdir
for lib in velkor_net tevi_usb; do
  cc -std=c99 -Wall -Wextra -Werror -pedantic $san -o "$scratch/host_$lib" "$source/tests/abi/installed_host.c" \
     $(pkg-config --cflags --libs "$lib")
  LD_LIBRARY_PATH=$libdir "$scratch/host_$lib"
  soname=$(objdump -p "$libdir/lib$lib.so" | awk '/SONAME/ {print $2}')
  [ "$soname" = "lib$lib.so.1" ] || { echo "unexpected SONAME $soname"; exit 1; }
done

mkdir "$scratch/cmake-host"
cat > "$scratch/cmake-host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(vktransport REQUIRED)
add_executable(host "$source/tests/abi/installed_host.c")
target_link_libraries(host vktransport::velkor_net)
CMAKE
cmake -S "$scratch/cmake-host" -B "$scratch/cmake-host/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
cmake --build "$scratch/cmake-host/build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/cmake-host/build/host"
echo "installed tree usable"

stage="$scratch/stage"
# Each file the install reports writing must lie below DESTDIR, and be
# there. The install's own report is read, not the build's
# install_manifest.txt: every install from this build tree rewrites that
# file, and the tool tests install from it at the same time.
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$scratch/staged.log"
installed=$(sed -n -E 's/^-- (Installing|Up-to-date): //p' "$scratch/staged.log")
[ -n "$installed" ] || { echo "the staged install reported no files"; exit 1; }
while read -r f; do
  case $f in "$stage"/*) ;; *) echo "not below DESTDIR: $f"; exit 1 ;; esac
  [ -e "$f" ] || [ -L "$f" ] || { echo "reported but not installed: $f"; exit 1; }
done <<<"$installed"
rules=$(grep -E '^VK_UDEV_RULES_DIR:' "$build/CMakeCache.txt" | cut -d= -f2-)
case $rules in /*) ;; *) rules=/usr/$rules ;; esac
for f in "$rules/60-tevi-usb.rules" /usr/include/vktransport/Common/structure.h \
         /usr/include/vktransport/net/velkor_net.h /usr/include/vktransport/usb/tevi_usb.h; do
  [ -f "$stage$f" ] || { echo "staged install lacks $f"; exit 1; }
done
for lib in velkor_net tevi_usb; do
  for f in "lib$lib.so" "lib$lib.so.1" "$lib.pc"; do
    [ -n "$(find "$stage/usr" -name "$f")" ] || { echo "staged install lacks $f"; exit 1; }
  done
done
echo "staged install below DESTDIR: $(find "$stage" -type f | wc -l) files"
