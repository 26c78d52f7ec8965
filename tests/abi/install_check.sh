#!/usr/bin/env bash
# install_check.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
# Installs the build into a scratch prefix, then builds and runs a small C
# host against it through pkg-config (both libraries) and through the CMake
# package config.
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
