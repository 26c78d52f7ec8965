#!/usr/bin/env bash
# Installs, with apt, every Debian package the build, the tests and the main
# job need, when one is missing. Run as root on Debian.
set -euo pipefail
packages=(
  cmake make gcc g++ pkg-config binutils   # build
  libgtest-dev                             # unit tests
  abigail-tools                            # ABI check against abi/*.abi
  libusb-1.0-0-dev                         # USB library
  umockdev libumockdev-dev                 # simulated USB scanners
  iproute2 nftables                        # simulated network scanners
  libpng-dev                               # images written by the host tool
  libzstd-dev zlib1g-dev zstd              # compressed session files (zstd -dc in tests)
  clang libclang-rt-14-dev                 # fuzzing and sanitizer runtimes
  libpcap-dev tcpdump tshark               # vksim import/export and their tests
  libsane-dev sane-utils python3-sane      # the SANE back-end vkref and the front-ends its tests run,
                                           # only with SANE_CONFIG_DIR naming a folder that lists vkref alone
  netpbm                                   # its tests read the front-ends' png and tiff files (pngtopnm, tifftopnm)
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
