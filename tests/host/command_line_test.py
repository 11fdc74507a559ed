#!/usr/bin/env python3
"""vfs-host's command line as a user meets it: run as a child process, with files, pipes,
FIFOs, a full disk and signals where a case needs them.

Usage: command_line_test.py VFS_HOST RUNTIME_DIR
RUNTIME_DIR holds liborbeln_runtime.so, for a vfs-host copied away from its build tree.
"""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(host, args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=None, timeout=30):
    return subprocess.run([host, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          text=True, env=env, timeout=timeout)


def expect(r, status, out=None, err=None):
    """Checks the exit status, and that stdout and stderr match the regular expressions given."""
    shown = f"status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}"
    check(r.returncode == status, f"expected status {status}: {shown}")
    if out is not None:
        check(re.fullmatch(out, r.stdout or "", re.S), f"stdout not /{out}/: {shown}")
    if err is not None:
        check(re.fullmatch(err, r.stderr, re.S), f"stderr not /{err}/: {shown}")


def gnu_forms(host, tmp):
    """--opt=value, -eCMD, `--` and `-` as the script, as getopt_long reads them."""
    config = '--config-text=<vfs><libusb name="usb0"/></vfs>'
    expect(run(host, [config, "-els /"]), 0, "DATA_FILE r-- usb0\n", "")
    expect(run(host, [config, "--", "-"], stdin=open(script(tmp, "ls /\n"))), 0,
           "DATA_FILE r-- usb0\n", "")
    expect(run(host, ["--conf", "x"]), 2, "",
           r"vfs-host: option '--conf' is ambiguous \(--config, --config-text\)\n"
           r"Try 'vfs-host --help'\.\n")
    expect(run(host, ["--help=x"]), 2, "", r"vfs-host: --help takes no value\n.*")
    expect(run(host, ["-e"]), 2, "", r"vfs-host: -e needs a value\n.*")
    # quit and exit end the whole run, the -e commands after them too.
    for leave in ("quit", "exit"):
        expect(run(host, [config, "-e", f"ls /; {leave}", "-e", "mounts"]), 0,
               "DATA_FILE r-- usb0\n", "")
    expect(run(host, ["-e", "mounts", "demo"]), 2, "",
           r"vfs-host: demo runs its own commands: no -e\n.*")


def script(tmp, text):
    path = os.path.join(tmp, "script.vfs")
    with open(path, "w") as f:
        f.write(text)
    return path


def unreadable_inputs(host, tmp):
    """Scripts and configurations that cannot be read are errors that name the cause."""
    missing = os.path.join(tmp, "missing.vfs")
    expect(run(host, [missing]), 1, "",
           f"vfs-host: cannot read the script {re.escape(missing)}: No such file or directory\n")
    expect(run(host, [tmp]), 1, "",
           f"vfs-host: cannot read the script {re.escape(tmp)}: Is a directory\n")
    expect(run(host, ["--config", tmp]), 1, "", f"vfs-host: --config {re.escape(tmp)}: Is a directory\n")
    # Endless inputs end: a configuration past its limit, a line past its limit.
    expect(run(host, ["--config", "/dev/zero"]), 1, "",
           "vfs-host: --config /dev/zero: larger than 64 MiB, the most a configuration may have\n")
    expect(run(host, ["/dev/zero"]), 2, "",
           "vfs-host: /dev/zero:1: a line is at most 65536 bytes\n")


def read_error_midway(host, tmp):
    """A script whose read fails after its first line ran: exit status 1, the cause named."""
    ours, theirs = socket.socketpair()
    ours.sendall(b"mounts\n")
    # Closing our end with a byte it never read resets the connection: the next read of
    # `theirs`, once the line is taken, fails.
    theirs.sendall(b"x")
    ours.close()
    r = run(host, ["-"], stdin=theirs)
    theirs.close()
    expect(r, 1, "fs0 libusb\n", "vfs-host: cannot read the script stdin: Connection reset by peer\n")


def fifo_configuration(host, tmp):
    """A configuration from a FIFO, as `--config <(...)` gives one, is read as it comes."""
    fifo = os.path.join(tmp, "config.fifo")
    os.mkfifo(fifo)

    def write():
        with open(fifo, "w") as f:
            f.write('<vfs><libusb name="from-fifo"/></vfs>')

    writer = threading.Thread(target=write)
    writer.start()
    r = run(host, ["--config", fifo, "-e", "ls /"])
    writer.join()
    expect(r, 0, "DATA_FILE r-- from-fifo\n", "")


def full_output(host, tmp):
    """A failed write to standard output is an error with exit status 1, as coreutils have it."""
    with open("/dev/full", "w") as full:
        for args in (["--help"], ["-e", "mounts"]):
            expect(run(host, args, stdout=full), 1, None,
                   "vfs-host: write error on standard output: No space left on device\n")


def help_lists_the_commands(host, tmp):
    """`help` prints the commands section of --help; no line of --help is wider than 80
    columns."""
    text = run(host, ["--help"]).stdout
    wide = [line for line in text.splitlines() if len(line) > 80]
    check(not wide, f"--help lines wider than 80 columns: {wide!r}")
    section = text.split("Commands (")[1].split("\n", 1)[1].split("\n\n")[0] + "\n"
    expect(run(host, ["-e", "help"]), 0, re.escape(section), "")


def interrupts(host, tmp):
    """SIGINT ends a script or -e run cleanly: handles closed, heap checked, exit status 130."""
    cases = [
        # A wait with no end in sight, after the open printed its result.
        (["-e", "open /libusb; wait h1 86400000"], "OPEN_OK h1\n"),
        # An open whose backend waits for the device; the plug-in undoes what it built.
        (["--device-delay", "86400000", "-e", "open /libusb"], "libusb: waiting"),
        # A script that waits for its next line from a pipe.
        (["-"], "OPEN_OK h1\n"),
    ]
    for args, shown in cases:
        p = subprocess.Popen([host, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        if args == ["-"]:
            p.stdin.write(b"open /libusb\n")
            p.stdin.flush()
        # What it shows comes once SIGINT no longer ends the process by itself.
        seen = {p.stdout: b"", p.stderr: b""}
        deadline = time.monotonic() + 30
        while shown.encode() not in seen[p.stdout] + seen[p.stderr]:
            check(time.monotonic() < deadline, f"{args}: {shown!r} not shown: {seen!r}")
            for f in select.select(list(seen), [], [], 0.1)[0]:
                seen[f] += os.read(f.fileno(), 4096)
        time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        r = subprocess.CompletedProcess(args, p.returncode, (seen[p.stdout] + out).decode(),
                                        (seen[p.stderr] + err).decode())
        expect(r, 130, None, r"(libusb: [^\n]*\n)*vfs-host: interrupted\n")


def copied_away(host, tmp, runtime_dir):
    """A vfs-host away from its build tree says where it searched and how to add a folder."""
    copy = os.path.join(tmp, "vfs-host")
    shutil.copy(host, copy)
    env = dict(os.environ, LD_LIBRARY_PATH=runtime_dir)
    env.pop("VFS_HOST_PLUGIN_PATH", None)
    r = run(copy, ["-e", "mounts"], env=env)
    expect(r, 1, "", r"vfs-host: liborbeln_backend_sim\.so not found \(searched: [^\n]*"
           + re.escape(os.path.normpath(os.path.join(tmp, "../plugin"))) + r"[^\n]*\); "
           r"--plugin-dir=DIR or VFS_HOST_PLUGIN_PATH adds a folder\n")


def main():
    host, runtime_dir = sys.argv[1], sys.argv[2]
    failures = 0
    for case in (gnu_forms, unreadable_inputs, read_error_midway, fifo_configuration, full_output,
                 help_lists_the_commands, interrupts):
        with tempfile.TemporaryDirectory() as tmp:
            try:
                case(host, tmp)
            except Failure as e:
                failures += 1
                print(f"{case.__name__}: {e}")
    with tempfile.TemporaryDirectory() as tmp:
        try:
            copied_away(host, tmp, runtime_dir)
        except Failure as e:
            failures += 1
            print(f"copied_away: {e}")
    if failures:
        return 1
    print("command line: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
