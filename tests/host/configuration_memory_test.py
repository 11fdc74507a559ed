#!/usr/bin/env python3
"""What reading a large hostile configuration costs vfs-host: deep nesting and a start tag of
millions of attributes take about the memory of a harmless configuration of the same size (one
of white space), not many times its size; deep nesting is refused.

Usage: configuration_memory_test.py VFS_HOST
"""

import os
import subprocess
import sys
import tempfile

SIZE = 16 << 20
# What the check may hold beyond what the harmless configuration takes: its limit and some.
MAX_MORE = 24 << 20


def write_config(path, head, piece, tail):
    """Writes head, then piece(0), piece(1), ... up to SIZE bytes, then tail, without holding it
    all."""
    with open(path, "wb") as f:
        f.write(head)
        written, i = 0, 0
        while written < SIZE:
            written += f.write(piece(i))
            i += 1
        f.write(tail)


def spaces(i):
    return b" " * 65536


def nesting(i):
    return b"<a>" * 21845


def attributes(i):
    """Attributes of names not used before: each one costs the check a name to remember."""
    return b"".join(b' a%d=""' % n for n in range(i * 10000, (i + 1) * 10000))


def run(host, config):
    """vfs-host's exit status, standard error and peak resident memory, reading `config`."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen([host, "--config", config, "-e", "mounts"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return p.returncode, err.read().decode(errors="replace"), usage.ru_maxrss * 1024


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vfs-config.") as tmp:
        return measure(host, tmp)


def measure(host, tmp):
    """The cases, their configurations written in `tmp`."""
    harmless = os.path.join(tmp, "space.xml")
    write_config(harmless, b"<vfs><libusb/></vfs>", spaces, b"")
    status, err, base = run(host, harmless)
    if status != 0 or err:
        raise AssertionError(f"the harmless configuration: status {status}, {err!r}")

    for name, head, piece, tail, expected_status, expected_err in (
            ("nested", b"<vfs>", nesting, b"", 1, "nodes nested too deeply"),
            ("attributes", b"<vfs", attributes, b"><libusb/></vfs>", 0,
             "checking it needs more than")):
        path = os.path.join(tmp, name + ".xml")
        write_config(path, head, piece, tail)
        status, err, peak = run(host, path)
        os.unlink(path)
        if status != expected_status or expected_err not in err:
            raise AssertionError(f"{name}: status {status}, {err!r}")
        if peak > base + MAX_MORE:
            raise AssertionError(f"{name}: {peak >> 20} MiB resident, the harmless configuration "
                                 f"of the same size {base >> 20} MiB")
    print("configuration memory: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
