#!/usr/bin/env python3
"""The prompt's history file, met as a person at a terminal meets it: a path that is no regular
file, a file holding a huge line, a sparse file, prompts that share the file, and a rewrite that
must never leave the file half written.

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
SPARSE_HOLE = 2 << 30
# What vfs-host may read to start with a SPARSE_HOLE history: its own files, not the hole.
MAX_SPARSE_READ = 64 << 20
PROMPTS = 8
LINES_EACH = 20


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


def bytes_read(pid):
    """The bytes the process `pid` has read so far, through any read call."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in /proc/PID/io")


def sparse_file(host):
    """A history file of 2 GiB, nearly all of it a hole: the hole is skipped, not read, and the
    lines around it are the history."""
    home = tempfile.mkdtemp()
    path = history_path(home)
    with open(path, "wb") as f:
        f.write((HEADER + "stat\\040/first\n").encode())
        f.seek(SPARSE_HOLE, os.SEEK_CUR)
        f.write(b"\nstat\\040/last\n")
    with open(path, "rb") as f:
        if os.lseek(f.fileno(), 0, os.SEEK_HOLE) >= SPARSE_HOLE:
            print("sparse file: skipped, the file system here keeps no holes")
            return
    p = start(host, home)
    read = bytes_read(p.pid)
    p.run(b"\x1b[A\x1b[A\r", b"STAT_ERR_NO_ENTRY")
    p.end()
    if read > MAX_SPARSE_READ:
        raise AssertionError(f"{read >> 20} MiB read to start with a sparse history")
    if lines_of(path) != [HEADER.strip(), "stat\\040/first", "stat\\040/last",
                          "stat\\040/first"]:
        raise AssertionError(f"the history file holds {[line[:40] for line in lines_of(path)]!r}")


def prompts_at_once(host):
    """Eight prompts that share one history file, each typing its lines while the others type
    theirs: the file keeps every line of each, in the order each prompt typed them."""
    home = tempfile.mkdtemp()
    path = history_path(home)
    prompts = [start(host, home) for _ in range(PROMPTS)]
    for i in range(LINES_EACH):
        for n, p in enumerate(prompts):
            p.term.type(f"stat /p{n}-{i}\r".encode())
        for p in prompts:
            p.term.expect(b"STAT_ERR_NO_ENTRY")
            p.term.expect(b"vfs-host> ")
    for p in prompts:
        p.end()
    lines = lines_of(path)
    if lines[0] != HEADER.strip() or len(lines) != 1 + PROMPTS * LINES_EACH:
        raise AssertionError(f"the history file keeps {len(lines) - 1} of "
                             f"{PROMPTS * LINES_EACH} lines")
    for n in range(PROMPTS):
        own = [line for line in lines if line.startswith(f"stat\\040/p{n}-")]
        if own != [f"stat\\040/p{n}-{i}" for i in range(LINES_EACH)]:
            raise AssertionError(f"prompt {n}'s lines are kept as {own!r}")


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
        for scenario in (not_a_regular_file, huge_line, sparse_file, prompts_at_once,
                         whole_rewrite):
            scenario(host)
    print("history: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
