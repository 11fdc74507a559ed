#!/usr/bin/env python3
"""vfs-host at a terminal: the prompt, line editing, Ctrl-C, help, completion, history, and
signals served between commands.

Runs the built vfs-host on a pseudo-terminal, types at it as a person would and
checks what the terminal shows.
"""

import fcntl
import os
import pty
import select
import shutil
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
        shown, self.pending = self.pending[:end], self.pending[end:]
        return shown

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


class Prompt:
    """vfs-host started at a pseudo-terminal of its own, with `args` and the environment `env`."""

    def __init__(self, host, args, env, wrapper=()):
        self.pid, fd = pty.fork()
        if self.pid == 0:
            os.environ.update(env)
            os.environ.setdefault("TERM", "xterm")
            # A terminal of 24 lines of 80 columns: a new pseudo-terminal has no size.
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
            os.execvp((*wrapper, host)[0], [*wrapper, host, *args])
        self.term = Terminal(fd)
        self.term.expect(PROMPT)

    def run(self, keys, *shown, prompt=None):
        """Types `keys`, then expects each of `shown` in turn and the next prompt."""
        self.term.type(keys)
        for text in shown:
            self.term.expect(text)
        self.term.expect(prompt or PROMPT)

    def interrupt(self, *shown):
        """Presses Ctrl-C while a command runs (the terminal, not the editor, reads it then)."""
        time.sleep(0.2)
        os.write(self.term.fd, CTRL_C)
        for text in shown:
            self.term.expect(text)
        self.term.expect(PROMPT)

    def end(self, keys=b"\x04"):
        """Types `keys` that leave, and checks that vfs-host exits with status 0."""
        self.term.type(keys)
        _, status = os.waitpid(self.pid, 0)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            raise AssertionError(f"vfs-host ended with status {status}")


PROMPT = b"vfs-host> "
CTRL_C = b"\x03"


def editing_and_signals(host, home):
    """Line editing, usage errors, and signals served while the prompt waits."""
    p = Prompt(host, ["--io-interval", "20", "--io-events", "1"], {"HOME": home})
    p.run(b"mounts\r", b"fs0 libusb")

    # A usage error at the prompt is reported, and the prompt goes on.
    p.run(b"frobnicate\r", b"unknown command 'frobnicate'")

    # Line editing: the cursor moves left and a character is inserted.
    p.run(b"mouts\x1b[D\x1b[Dn\r", b"fs0 libusb")

    # The device raises one I/O event 20 ms after the open; nothing but the
    # prompt's wait for the next key serves the entrypoint in between.
    p.run(b"open /libusb\r", b"OPEN_OK h1")
    time.sleep(0.3)
    p.run(b"ready h1\r", b"read_ready=1")

    # History: the arrow key brings back the last line.
    p.run(b"handle-events\r", b"handled")
    p.run(b"\x1b[A\x1b[A\r", b"read_ready=0")
    p.end()

    with open(os.path.join(home, ".local/state/vfs-host/history")) as f:
        history = f.read()
    for line in ("mounts", "open\\040/libusb", "handle-events"):
        if line not in history:
            raise AssertionError(f"{line!r} is missing from the history file: {history!r}")


def ctrl_c(host, home):
    """Ctrl-C abandons the line being typed, or ends the running command; the session goes on."""
    p = Prompt(host, [], {"HOME": home})
    p.run(b"mou" + CTRL_C, b"^C")
    # The abandoned "mou" is gone: only what is typed now is the line.
    p.run(b"mounts\r", b"fs0 libusb")
    p.run(b"open /libusb\r", b"OPEN_OK h1")
    p.term.type(b"wait h1 86400000\r")
    p.term.expect(b"wait h1 86400000")
    p.interrupt(b"interrupted")
    p.run(b"ready h1\r", b"read_ready=0 write_ready=1")
    p.end(b"quit\r")

    # An open that waits for its device ends; the plug-in undoes what it
    # built, so the heap is empty at the exit (status 0).
    p = Prompt(host, ["--device-delay", "86400000"], {"HOME": home})
    p.term.type(b"open /libusb\r")
    p.term.expect(b"libusb: waiting until device is plugged...")
    p.interrupt(b"interrupted")
    p.run(b"close h1\r", b"unknown handle h1")
    p.end(b"exit\r")


def help_and_completion(host, home):
    """help lists the commands; Tab completes commands, handles and the plug-in's own paths."""
    config = '<vfs><libusb name="only-in-the-plugin"/></vfs>'
    p = Prompt(host, ["--config-text", config], {"HOME": home})
    p.run(b"help\r", b"  mounts ", b"  fail-alloc N ram|caps ", b"  quit ")
    p.run(b"help wait\r", b"  wait hN [TIMEOUT_MS] ")
    # A command name, then a path that only the plug-in's opendir knows.
    p.run(b"mou\t\r", b"fs0 libusb")
    p.run(b"stat /only\t\r", b"STAT_OK type=DATA_FILE")
    p.run(b"open /only-in-the-plugin\r", b"OPEN_OK h1")
    p.run(b"close h\t\r", b"closed h1")
    p.end()


def ctrl_c_under_umockdev_run(host, home):
    """Under umockdev-run, which forwards a SIGINT it gets to its child once and ends on the
    next, each Ctrl-C reaches vfs-host alone and once: no second ^C after `interrupted`, and
    Ctrl-C at the idle prompt, again and again, leaves the session going."""
    wrapper = shutil.which("umockdev-run")
    if not wrapper:
        print("prompt: umockdev-run is not installed: its Ctrl-C is not tried")
        return
    p = Prompt(host, [], {"HOME": home}, wrapper=(wrapper, "--"))
    p.run(b"open /libusb\r", b"OPEN_OK h1")
    p.term.type(b"wait h1 86400000\r")
    p.term.expect(b"wait h1 86400000")
    p.interrupt(b"interrupted")
    p.term.type(b"mounts\r")
    shown = p.term.expect(b"fs0 libusb")
    if b"^C" in shown:
        raise AssertionError(f"a spurious ^C after interrupted: {shown!r}")
    p.term.expect(PROMPT)
    for _ in range(3):
        p.run(CTRL_C, b"^C")
    p.run(b"mounts\r", b"fs0 libusb")
    p.end(b"quit\r")


def completion_by_usage_word(host, home):
    """Tab completes each argument from its usage word: with h1 open, a path where a path goes
    (the root's entries when nothing is typed), nothing where a size goes, and a line of
    several commands completes its last; a completed line's trailing space keeps no second
    history entry."""
    p = Prompt(host, [], {"HOME": home})
    p.run(b"open /libusb\r", b"OPEN_OK h1")
    p.run(b"stat \t\r", b"STAT_OK type=DATA_FILE")
    # Nothing fits a SIZE: Tab inserts nothing, again and again.
    p.run(b"read h1 \t\t16\r", b"READ_ERR_UNSUPPORTED count=untouched")
    p.run(b"mounts; stat \t\r", b"fs0 libusb", b"STAT_OK type=DATA_FILE")
    p.run(b"stat /lib\t\r", b"STAT_OK type=DATA_FILE")
    p.run(b"stat /libusb\r", b"STAT_OK type=DATA_FILE")
    p.end()
    with open(os.path.join(home, ".local/state/vfs-host/history")) as f:
        kept = f.read().splitlines()[1:]
    expected = ["open\\040/libusb", "stat\\040/libusb", "read\\040h1\\04016",
                "mounts;\\040stat\\040/libusb", "stat\\040/libusb"]
    if kept != expected:
        raise AssertionError(f"history kept {kept!r}, not {expected!r}")


def bounded_history(host, home):
    """The history file of XDG_STATE_HOME keeps the last 1,000 lines and is written after each."""
    state = os.path.join(home, "state")
    history = os.path.join(state, "vfs-host", "history")
    os.makedirs(os.path.dirname(history))
    with open(history, "w") as f:
        f.write("_HiStOrY_V2_\n" + "".join(f"stat\\040/old{i}\n" for i in range(1500)))
    p = Prompt(host, [], {"HOME": home, "XDG_STATE_HOME": state})
    p.run(b"mounts\r", b"fs0 libusb")
    # Written already, while vfs-host still runs.
    with open(history) as f:
        lines = f.read().splitlines()
    if lines[-1] != "mounts" or len(lines) > 1001:
        raise AssertionError(f"history of {len(lines)} lines ending {lines[-3:]!r}")
    p.end()


def suggestions_and_long_words(host, home):
    """An unknown word gets the nearest command in one form, at the prompt and in help; a word
    longer than a line is cut in the message."""
    p = Prompt(host, [], {"HOME": home})
    p.run(b"opn /libusb\r", b"vfs-host: unknown command 'opn' (did you mean open?)\r\n")
    p.run(b"usb-devics\r", b"vfs-host: unknown command 'usb-devics' (did you mean usb-devices?)\r\n")
    p.run(b"help opn\r", b"vfs-host: help: unknown command 'opn' (did you mean open?)\r\n")
    p.run(b"frobnicate\r", b"vfs-host: unknown command 'frobnicate' (vfs-host --help lists them)")
    p.run(b"x" * 300 + b"\r", b"vfs-host: unknown command '" + b"x" * 80 + b"...' (vfs-host")
    p.run(b"close h" + b"1" * 200 + b"\r", b"vfs-host: 'h" + b"1" * 79 + b"...' is no handle")
    # A USB command that fails is answered on its line: leaving the prompt still exits 0.
    p.run(b"usb-claim 0\r", b"usb-claim 0: unsupported by this backend")
    p.end()


def prompt_names_the_file_system(host, home):
    """After `use N` the prompt names the file system the commands go to."""
    config = '<vfs><libusb name="a"/><libusb name="b"/></vfs>'
    p = Prompt(host, ["--config-text", config], {"HOME": home})
    p.run(b"use 1\r", b"using fs1", prompt=b"vfs-host fs1> ")
    p.run(b"stat /b\r", b"STAT_OK", prompt=b"vfs-host fs1> ")
    p.run(b"use 0\r", b"using fs0", prompt=b"vfs-host fs0> ")
    p.end()


def history_ignores_repeats_and_space(host, home):
    """A line equal to the one before, and a line that begins with a space, stay out of the
    history, as bash's ignoreboth keeps them out."""
    p = Prompt(host, [], {"HOME": home})
    p.run(b"mounts\r", b"fs0 libusb")
    p.run(b"mounts\r", b"fs0 libusb")
    p.run(b" stat /libusb\r", b"STAT_OK")
    p.run(b"stat /libusb\r", b"STAT_OK")
    p.run(b"mounts\r", b"fs0 libusb")
    # The arrow key brings back the line before, not the repeat nor the spaced one.
    p.run(b"\x1b[A\x1b[A\r", b"STAT_OK")
    p.end()
    path = os.path.join(home, ".local/state/vfs-host/history")
    expected = ["mounts", "stat\\040/libusb", "mounts", "stat\\040/libusb"]
    with open(path) as f:
        kept = f.read().splitlines()[1:]
    if kept != expected:
        raise AssertionError(f"history kept {kept!r}")
    # The last line of the file read at the start counts as the one before.
    p = Prompt(host, [], {"HOME": home})
    p.run(b"stat /libusb\r", b"STAT_OK")
    p.end()
    with open(path) as f:
        kept = f.read().splitlines()[1:]
    if kept != expected:
        raise AssertionError(f"history after a second run kept {kept!r}")


def stop_and_fg(host, home):
    """Ctrl-Z at the prompt stops vfs-host as a shell's job; after fg the prompt is drawn again
    and a line typed is echoed once, by the line editor alone."""
    shell = shutil.which("bash")
    if not shell:
        print("stop and fg: not run, no bash to run vfs-host as a job")
        return
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update({"HOME": home, "PS1": "shell$ ", "TERM": "xterm"})
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        os.execv(shell, [shell, "--norc", "--noprofile", "-i"])
    term = Terminal(fd)
    term.expect(b"shell$ ")
    os.write(fd, host.encode() + b"\r")
    term.expect(PROMPT)
    for _ in range(2):
        term.type(b"\x1a")
        term.expect(b"Stopped")
        term.expect(b"shell$ ")
        os.write(fd, b"fg\r")
        term.expect(host.encode())
        term.expect(PROMPT)
        term.type(b"mounts\r")
        shown = term.expect(b"fs0 libusb")
        if shown.count(b"mounts") != 1:
            raise AssertionError(f"after fg, typing 'mounts' showed {shown!r}")
        term.expect(PROMPT)
    term.type(b"quit\r")
    term.expect(b"shell$ ")
    os.write(fd, b"exit\r")
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise AssertionError(f"the shell ended with status {status}")


def main():
    host = sys.argv[1]
    for scenario in (editing_and_signals, ctrl_c, ctrl_c_under_umockdev_run, help_and_completion,
                     completion_by_usage_word, bounded_history,
                     suggestions_and_long_words, prompt_names_the_file_system,
                     history_ignores_repeats_and_space, stop_and_fg):
        with tempfile.TemporaryDirectory(prefix="vfs-prompt.") as home:
            scenario(host, home)
    print("prompt: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
