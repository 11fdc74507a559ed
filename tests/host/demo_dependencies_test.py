#!/usr/bin/env python3
"""scripts/demo.sh installs only what the demo needs: the demo's package set leaves out what
only the tests and benchmarks use, and the demo preset configures without any of those.

Usage: demo_dependencies_test.py SOURCE_DIR
"""

import subprocess
import sys
import tempfile

# Packages the tests, fuzzers and benchmarks use and the demo does not.
NOT_FOR_THE_DEMO = {"clang", "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "valgrind",
                    "umockdev", "libumockdev-dev", "libxml2-dev", "libpugixml-dev",
                    "libtinyxml2-dev", "gnuplot-nox"}
# What finds those in the build; the demo preset must configure with each one refused.
REFUSED = ["GTest", "benchmark", "LibXml2", "pugixml", "tinyxml2"]


def packages(source, which):
    r = subprocess.run([f"{source}/scripts/deps.sh", "--list", which], capture_output=True,
                       text=True, check=True)
    return set(r.stdout.split())


def main():
    source = sys.argv[1]
    demo, everything = packages(source, "demo"), packages(source, "all")
    problems = []
    if demo & NOT_FOR_THE_DEMO:
        problems.append(f"the demo installs {sorted(demo & NOT_FOR_THE_DEMO)}")
    if not demo < everything:
        problems.append(f"the demo's packages {sorted(demo - everything)} are not in the full set")
    with tempfile.TemporaryDirectory() as build:
        r = subprocess.run(["cmake", "-S", source, "--preset", "demo", "-B", build,
                            *[f"-DCMAKE_DISABLE_FIND_PACKAGE_{p}=ON" for p in REFUSED]],
                           capture_output=True, text=True)
        if r.returncode != 0:
            problems.append("the demo preset needs more:\n" + r.stdout + r.stderr)
    for p in problems:
        print(p)
    if not problems:
        print("demo dependencies: as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
