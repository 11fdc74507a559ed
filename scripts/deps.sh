#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those that are missing. Runs apt-get non-interactively; needs root or sudo.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang llvm libclang-rt-14-dev clang-format pkg-config binutils
    libgtest-dev libgmock-dev libbenchmark-dev valgrind python3 man-db
    libexpat1-dev libedit-dev
    libfuse3-dev fuse3
    libusb-1.0-0-dev umockdev libumockdev-dev
    libxml2-dev libpugixml-dev libtinyxml2-dev gnuplot-nox
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
