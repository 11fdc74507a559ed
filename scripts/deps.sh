#!/usr/bin/env bash
# Installs the Debian packages that are missing of a set: `demo`, what building
# and running vfs-host's demo needs; `all` (the default), what the build, the
# tests and the benchmarks need. Runs apt-get non-interactively; needs root or
# sudo. With --list it only prints the set, one package a line.
#
#   scripts/deps.sh [--list] [demo|all]
set -euo pipefail

list=false
if [ "${1:-}" = --list ]; then
    list=true
    shift
fi

# vfs-host, the plug-in and the backends: the demo preset's build.
demo=(
    cmake ninja-build g++ pkg-config python3
    libexpat1-dev libedit-dev libbsd-dev libfuse3-dev libusb-1.0-0-dev liburing-dev
)
# Everything else the tests, the sanitizer builds, the fuzzers and the benchmarks use.
rest=(
    clang llvm libclang-rt-14-dev clang-format binutils
    libgtest-dev libgmock-dev libbenchmark-dev valgrind man-db
    fuse3 umockdev libumockdev-dev
    libxml2-dev libpugixml-dev libtinyxml2-dev gnuplot-nox
)

case "${1:-all}" in
demo) packages=("${demo[@]}") ;;
all) packages=("${demo[@]}" "${rest[@]}") ;;
*) echo "usage: scripts/deps.sh [--list] [demo|all]" >&2; exit 2 ;;
esac

if $list; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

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
