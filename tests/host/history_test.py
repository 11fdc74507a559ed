#!/usr/bin/env python3
"""The prompt's history file, met as a person at a terminal meets it: a path that is no regular
file, a file holding a huge line, and a rewrite that must never leave the file half written.

Runs the built vfs-host on a pseudo-terminal, as prompt_test.py does.
"""

import os
import stat
import sys
import tempfile

from prompt_test import Prompt

HEADER = "_HiStOrY_V2_\n"
HUGE_LINE = 256 << 20
# What vfs-host may hold in memory at its peak while it reads a history with a HUGE_LINE line.
MAX_RESIDENT = 128 << 20


def history_path(home):
    """The history file of `home`'s XDG_STATE_HOME, with its folder made."""
    path = os.path.join(home, "state", "vfs-host", "history")
    os.makedirs(os.path.dirname(path))
    return path


def start(host, home, stderr=None):
    """vfs-host at the prompt, with its XDG_STATE_HOME in `home` and its standard error in
    the file `stderr` where that is given (through a shell that redirects it)."""
    env = {"HOME": home, "XDG_STATE_HOME": os.path.join(home, "state")}
    if stderr is None:
        return Prompt(host, [], env)
    return Prompt("/bin/sh", ["-c", 'exec "$0" 2>"$1"', host, stderr], env)


def lines_of(path):
    with open(path) as f:
        return f.read().splitlines()


def not_a_regular_file(host):
    """A FIFO or a folder at the path: skipped with one warning, the prompt works, it stays."""
    for kind, make, is_kind in (("FIFO", os.mkfifo, stat.S_ISFIFO),
                                ("folder", os.mkdir, stat.S_ISDIR)):
        home = tempfile.mkdtemp()
        path = history_path(home)
        make(path)
        errors = os.path.join(home, "stderr")
        p = start(host, home, errors)
        p.run(b"mounts\r", b"fs0 libusb")
        p.run(b"stat /\r", b"STAT_OK")
        p.end()
        with open(errors) as f:
            warnings = f.read().splitlines()
        expected = [f"vfs-host: warning: the history file {path} is not used: "
                    "it is not a regular file"]
        if warnings != expected:
            raise AssertionError(f"with a {kind} at the path, standard error held {warnings!r}")
        if not is_kind(os.lstat(path).st_mode):
            raise AssertionError(f"the {kind} at the path was replaced")


def resident_peak(pid):
    """The most memory the process `pid` has held resident, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/PID/status")


def huge_line(host):
    """A line of 256 MiB is skipped as it is read: the lines around it stay, memory stays low."""
    home = tempfile.mkdtemp()
    path = history_path(home)
    with open(path, "wb") as f:
        f.write((HEADER + "stat\\040/before\n").encode())
        f.seek(HUGE_LINE, os.SEEK_CUR)  # NUL bytes, a hole that takes no disk
        f.write(b"\nstat\\040/after\n")
    p = start(host, home)
    # The arrow key brings back the line behind the huge one, then the one before it.
    p.run(b"\x1b[A\x1b[A\r", b"STAT_ERR_NO_ENTRY")
    peak = resident_peak(p.pid)
    p.end()
    if peak > MAX_RESIDENT:
        raise AssertionError(f"{peak >> 20} MiB resident reading the history")
    lines = lines_of(path)
    if lines != [HEADER.strip(), "stat\\040/before", "stat\\040/after", "stat\\040/before"]:
        raise AssertionError(f"the history file holds {[line[:40] for line in lines]!r}")


def whole_rewrite(host):
    """Each rewrite puts a new file in place: the old one is never cut short, so a kill while
    writing cannot empty it. A symbolic link at the path stays and its file gets the lines."""
    home = tempfile.mkdtemp()
    path = history_path(home)
    old = HEADER + "".join(f"stat\\040/old{i}\n" for i in range(100))
    with open(path, "w") as f:
        f.write(old)
    with open(path) as before:
        p = start(host, home)
        p.run(b"mounts\r", b"fs0 libusb")
        # Read through the descriptor opened before the rewrite: the old file, whole.
        if before.read() != old:
            raise AssertionError("the old history file was changed in place")
        if os.stat(path).st_ino == os.fstat(before.fileno()).st_ino:
            raise AssertionError("the history file was rewritten in place")
    p.end()
    if lines_of(path)[-2:] != ["stat\\040/old99", "mounts"]:
        raise AssertionError(f"the history file ends {lines_of(path)[-2:]!r}")

    target = os.path.join(home, "kept-elsewhere")
    os.rename(path, target)
    os.symlink(target, path)
    p = start(host, home)
    p.run(b"stat /\r", b"STAT_OK")
    p.end()
    if not os.path.islink(path) or lines_of(target)[-2:] != ["mounts", "stat\\040/"]:
        raise AssertionError("the link to the history file was replaced")
    if [name for name in os.listdir(os.path.dirname(path)) if name != "history"]:
        raise AssertionError(f"left behind: {os.listdir(os.path.dirname(path))!r}")


def main():
    host = sys.argv[1]
    # Each scenario's home is made in a folder that goes at the end.
    with tempfile.TemporaryDirectory(prefix="vfs-history.") as tempfile.tempdir:
        for scenario in (not_a_regular_file, huge_line, whole_rewrite):
            scenario(host)
    print("history: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
