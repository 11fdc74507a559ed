#!/usr/bin/env python3
"""vfs-host at a terminal: the prompt, line editing, history, and signals served between commands.

Runs the built vfs-host on a pseudo-terminal, types at it as a person would and
checks what the terminal shows.
"""

import fcntl
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time


class Terminal:
    """What vfs-host shows on the pseudo-terminal, read as it comes."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def expect(self, needle, timeout=5.0):
        """Waits until `needle` has appeared, and consumes the output up to its end."""
        deadline = time.monotonic() + timeout
        while needle not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"waited for {needle!r}, the terminal showed {self.pending!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"vfs-host ended before {needle!r}: {self.pending!r}")
                self.pending += chunk
        end = self.pending.index(needle) + len(needle)
        self.pending = self.pending[end:]

    def type(self, keys, timeout=5.0):
        """Types `keys` once the line editor reads the terminal key by key, as a person would.

        Keys that arrive while the terminal still edits lines itself (before
        the editor has switched it over) are handled by the terminal: an
        end-of-file key, for one, would be lost to the editor.
        """
        deadline = time.monotonic() + timeout
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                raise AssertionError("the line editor never took the terminal over")
            time.sleep(0.005)
        os.write(self.fd, keys)


def main():
    host = sys.argv[1]
    home = tempfile.mkdtemp()
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["HOME"] = home
        os.environ.setdefault("TERM", "xterm")
        # A terminal of 24 lines of 80 columns: a new pseudo-terminal has no size.
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        os.execv(host, [host, "--io-interval", "20", "--io-events", "1"])

    prompt = b"vfs-host> "
    term = Terminal(fd)
    term.expect(prompt)
    term.type(b"mounts\r")
    term.expect(b"fs0 libusb")
    term.expect(prompt)

    # A usage error at the prompt is reported, and the prompt goes on.
    term.type(b"frobnicate\r")
    term.expect(b"unknown command 'frobnicate'")
    term.expect(prompt)

    # Line editing: the cursor moves left and a character is inserted.
    term.type(b"mouts\x1b[D\x1b[Dn\r")
    term.expect(b"fs0 libusb")
    term.expect(prompt)

    # The device raises one I/O event 20 ms after the open; nothing but the
    # prompt's wait for the next key serves the entrypoint in between.
    term.type(b"open /libusb\r")
    term.expect(b"OPEN_OK h1")
    term.expect(prompt)
    time.sleep(0.3)
    term.type(b"ready h1\r")
    term.expect(b"read_ready=1")
    term.expect(prompt)

    # History: the arrow key brings back the last line.
    term.type(b"handle-events\r")
    term.expect(b"handled")
    term.expect(prompt)
    term.type(b"\x1b[A\x1b[A\r")
    term.expect(b"read_ready=0")
    term.expect(prompt)

    term.type(b"\x04")
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise AssertionError(f"vfs-host ended with status {status}")
    with open(os.path.join(home, ".vfs_host_history")) as f:
        history = f.read()
    for line in ("mounts", "open\\040/libusb", "handle-events"):
        if line not in history:
            raise AssertionError(f"{line!r} is missing from the history file: {history!r}")
    print("prompt: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
