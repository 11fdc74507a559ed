#!/usr/bin/env python3
"""Runs one vfs-host golden case and compares what it prints with what is expected.

A case NAME is a set of files in one folder:
  NAME.vfs     the script vfs-host runs
  NAME.out     the expected standard output
  NAME.err     the expected standard error (optional; without it, stderr is not checked)
  NAME.args    options placed before the script, in shell words (optional)
  NAME.status  the expected exit status (optional; default 0)

In expected lines, {{N}} stands for a whole number and {{*}} for any text, so
timings and paths can be matched.
"""

import re
import shlex
import subprocess
import sys
from pathlib import Path


def pattern(line):
    parts = re.split(r"(\{\{N\}\}|\{\{\*\}\})", line)
    regex = "".join(
        r"\d+" if p == "{{N}}" else ".*" if p == "{{*}}" else re.escape(p) for p in parts
    )
    return re.compile(regex + r"\Z")


def compare(what, expected_text, actual_text):
    expected = expected_text.splitlines()
    actual = actual_text.splitlines()
    problems = []
    for i in range(max(len(expected), len(actual))):
        e = expected[i] if i < len(expected) else None
        a = actual[i] if i < len(actual) else None
        if e is None or a is None or not pattern(e).match(a):
            problems.append(f"{what} line {i + 1}: expected {e!r}, got {a!r}")
    return problems


def main():
    host, case = sys.argv[1], Path(sys.argv[2])
    def read(suffix, default=None):
        p = case.with_suffix(suffix)
        return p.read_text() if p.exists() else default

    args = shlex.split(read(".args", ""))
    status = int(read(".status", "0").strip())
    run = subprocess.run(
        [host, *args, str(case.with_suffix(".vfs"))],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
    )
    problems = compare("stdout", read(".out", ""), run.stdout)
    expected_err = read(".err")
    if expected_err is not None:
        problems += compare("stderr", expected_err, run.stderr)
    if run.returncode != status:
        problems.append(f"exit status {run.returncode}, expected {status}")
    if problems:
        print("\n".join(problems))
        print("--- stdout\n" + run.stdout + "--- stderr\n" + run.stderr)
        return 1
    print(f"{case.name}: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
