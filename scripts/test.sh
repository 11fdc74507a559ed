#!/usr/bin/env bash
# Builds and runs every test: the default (g++) and clang builds, the
# AddressSanitizer and ThreadSanitizer builds, the fuzz targets for a while
# each, and the benchmarks for a moment each (so they cannot rot). The default
# build's kit tests install it into a temporary prefix, build the example
# plug-in against that, run it in the installed vfs-host and pack the Debian
# package.
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=10 scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

for preset in default clang asan tsan; do
    echo "== $preset build and tests"
    cmake --workflow --preset "$preset"
done
scripts/memcheck.sh build/default

if [ -f fuzz/CMakeLists.txt ]; then
    echo "== fuzz targets"
    scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi

if [ -x bench/run.sh ]; then
    echo "== benchmarks, smoke run"
    bench/run.sh --smoke
fi
