#!/usr/bin/env python3
"""vfs-host's mount mode driven through the kernel by ordinary clients.

Usage: mount_test.py VFS_HOST CASE [OPEN_CLIENTS]. Each case mounts into a fresh temporary
directory and always unmounts it. Exits 77 (skipped) when /dev/fuse cannot
be opened, 1 on a failure, 0 on success.
"""

import errno
import mmap
import os
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
OPEN_CLIENTS = None
SEVERAL = '<vfs><libusb name="a"/><libusb name="b"/></vfs>'


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure('timed out waiting until ' + what)
        time.sleep(0.01)


def mount_count(path):
    with open('/proc/self/mountinfo') as f:
        return sum(1 for line in f if line.split()[4] == path)


class Mounted:
    """vfs-host serving at a fresh directory; leaving the block unmounts and removes it."""

    def __init__(self, vfs_host, *options, stack_kib=None, holding=None):
        self.argv = [vfs_host, *options]
        self.status = None
        self.stack_kib = stack_kib
        self.holding = holding

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix='vfs-host-mount.')
        if self.holding:
            open(os.path.join(self.dir, self.holding), 'w').close()
        self.log = tempfile.TemporaryFile(mode='w+')
        def limit_stack():
            size = self.stack_kib * 1024
            resource.setrlimit(resource.RLIMIT_STACK, (size, size))
        self.proc = subprocess.Popen([*self.argv, 'mount', self.dir],
                                     stdout=subprocess.DEVNULL, stderr=self.log,
                                     preexec_fn=limit_stack if self.stack_kib else None)
        try:
            # A sanitizer build on a loaded machine may take many seconds to start; a mount
            # that comes up passes at once, so the bound only ends a run that never mounts.
            wait_until(lambda: os.path.ismount(self.dir) or self.proc.poll() is not None,
                       60, 'the mount appears')
            check(self.proc.poll() is None, 'vfs-host ended before mounting: ' + self.stderr())
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def path(self, name=''):
        return os.path.join(self.dir, name)

    def control(self, text):
        with open(self.path('.control'), 'w') as f:
            f.write(text)

    def converse(self, text):
        """Writes `text` to a conversation of its own with .control; what it reads back."""
        fd = os.open(self.path('.control'), os.O_RDWR)
        try:
            os.write(fd, text.encode())
            return read_all(fd).decode()
        finally:
            os.close(fd)

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self, how=signal.SIGTERM):
        self.proc.send_signal(how)
        return self.wait()

    def wait(self):
        try:
            self.status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure('vfs-host did not exit')
        return self.status

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # A dead mount (its server killed) is no mount to os.path.ismount: lstat fails.
        if os.path.ismount(self.dir) or os_error(lambda: os.lstat(self.dir)) == errno.ENOTCONN:
            subprocess.run(['umount', '-l', self.dir], check=False)
        if self.holding:
            os.unlink(os.path.join(self.dir, self.holding))
        os.rmdir(self.dir)
        self.log.close()
        return False


def read_all(fd):
    """What a read of `fd` returns until it returns nothing."""
    chunks = []
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return b''.join(chunks)
        chunks.append(chunk)


def os_error(action):
    """The errno `action` fails with, or None when it succeeds."""
    try:
        action()
    except OSError as e:
        return e.errno
    return None


def plugin_stat(vfs_host, options, path):
    """The plug-in's own stat of `path`, through vfs-host's command mode."""
    out = subprocess.run([vfs_host, *options, '-e', 'stat ' + path], capture_output=True,
                         text=True, check=True).stdout.split()
    check(out[0] == 'STAT_OK', 'plug-in stat of %s: %s' % (path, out))
    return dict(word.split('=', 1) for word in out[1:])


def expected_mode(s):
    kind = stat.S_IFDIR if s['type'] == 'DIRECTORY' else stat.S_IFREG
    if kind == stat.S_IFDIR:
        return kind | 0o555 | (0o222 if s['rwx'][1] == 'w' else 0)
    bits = 0
    for flag, mask in zip(s['rwx'], (0o444, 0o222, 0o111)):
        bits |= mask if flag != '-' else 0
    return kind | bits


def long_listing(path):
    out = subprocess.run(['ls', '-l', path], capture_output=True, text=True, check=True).stdout
    return [line.split() for line in out.splitlines() if not line.startswith('total')]


def case_listing(vfs_host):
    for config, name in (('<vfs><libusb/></vfs>', 'libusb'),
                         ('<vfs><libusb name="usb0"/></vfs>', 'usb0')):
        with Mounted(vfs_host, '--config-text', config) as m:
            lines = long_listing(m.dir)
            check(len(lines) == 1, '%s: ls -l shows %s' % (config, lines))
            check(lines[0][0] == '-r--r--r--' and lines[0][-1] == name,
                  '%s: ls -l shows %s' % (config, lines[0]))
            check(sorted(os.listdir(m.dir)) == sorted(['.control', name]),
                  '%s: the root holds %s' % (config, os.listdir(m.dir)))


def case_control_name_taken(vfs_host):
    with Mounted(vfs_host, '--config-text', '<vfs><libusb name=".control"/></vfs>') as m:
        check(os.listdir(m.dir) == ['.control'], 'the root holds %s' % os.listdir(m.dir))
        st = os.stat(m.path('.control'))
        check(st.st_mode == stat.S_IFREG | 0o444, 'the plug-in\'s file has mode %o' % st.st_mode)
        got = os_error(lambda: m.control('usb-event\n'))
        check(got == errno.EOPNOTSUPP, 'a write to the plug-in\'s file gives %s' % got)
        check('no control file' in m.stderr(), m.stderr())


def case_usage(vfs_host):
    for argv in (['mount'], ['mount', 'a', 'b'], ['-e', 'mounts', 'mount', 'a']):
        r = subprocess.run([vfs_host, *argv], capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and r.stderr.startswith('vfs-host: '),
              '%s: status %d, %r' % (argv, r.returncode, r.stderr))


def case_several(vfs_host):
    with Mounted(vfs_host, '--config-text', SEVERAL) as m:
        lines = long_listing(m.dir)
        check([(l[0], l[-1]) for l in lines] == [('dr-xr-xr-x', 'fs0'), ('dr-xr-xr-x', 'fs1')],
              'ls -l of the root shows %s' % lines)
        for fs, name in (('fs0', 'a'), ('fs1', 'b')):
            inner = long_listing(m.path(fs))
            check([(l[0], l[-1]) for l in inner] == [('-r--r--r--', name)],
                  'ls -l of %s shows %s' % (fs, inner))
        check(os_error(lambda: os.stat(m.path('fs2'))) == errno.ENOENT, 'fs2 exists')
        e = os_error(lambda: os.rename(m.path('fs0/a'), m.path('fs1/a')))
        check(e == errno.EXDEV, 'a rename across file systems gives %s' % e)
        check(os.stat(m.path('fs0/a')).st_ino != os.stat(m.path('fs1/b')).st_ino,
              'the two files share an inode')


def case_stat(vfs_host):
    options = ['--config-text', '<vfs><libusb name="usb0"/></vfs>']
    with Mounted(vfs_host, *options) as m:
        for path in ('/usb0', '/'):
            plugin = plugin_stat(vfs_host, options, path)
            st = os.stat(m.path(path.lstrip('/')))
            check(st.st_mode == expected_mode(plugin),
                  '%s: mode %o, plug-in %s' % (path, st.st_mode, plugin))
            check(st.st_size == int(plugin['size']), '%s: size %d' % (path, st.st_size))
            check(st.st_mtime == int(plugin['mtime']), '%s: mtime %d' % (path, st.st_mtime))
            check(st.st_uid == os.getuid(), '%s: owner %d' % (path, st.st_uid))
        root, file = os.stat(m.dir), os.stat(m.path('usb0'))
        check(root.st_ino == 1 and file.st_ino not in (0, 1),
              'inodes root %d, file %d' % (root.st_ino, file.st_ino))


def read_file(path):
    with open(path, 'rb') as f:
        f.read(16)


def write_file(path):
    with open(path, 'wb', buffering=0) as f:
        f.write(b'x')


def case_errors(vfs_host):
    with Mounted(vfs_host) as m:
        f, other = m.path('libusb'), m.path('other')
        cases = [
            ('read', lambda: read_file(f), errno.EOPNOTSUPP),
            ('write', lambda: os.write(os.open(f, os.O_WRONLY), b'x'), errno.EOPNOTSUPP),
            ('unlink', lambda: os.unlink(f), errno.EPERM),
            ('rename away', lambda: os.rename(f, other), errno.EPERM),
            ('rename onto itself', lambda: os.rename(f, f), None),
            ('rename of a missing node', lambda: os.rename(other, m.path('x')), errno.ENOENT),
            ('open of a missing node', lambda: open(other), errno.ENOENT),
            ('truncate', lambda: os.truncate(f, 0), errno.EPERM),
            ('chmod', lambda: os.chmod(f, 0o644), errno.EPERM),
            ('listing the file', lambda: os.listdir(f), errno.ENOTDIR),
            ('reading a conversation that wrote nothing',
             lambda: check(open(m.path('.control'), 'rb').read() == b'', 'something to read'),
             None),
            ('a bad control word', lambda: m.control('bogus\n'), errno.EINVAL),
        ]
        for name, action, expected in cases:
            got = os_error(action)
            check(got == expected, '%s: errno %s, expected %s' % (name, got, expected))
        for argv, expected in ((['cat', f], errno.EOPNOTSUPP), (['rm', '-f', f], errno.EPERM),
                               (['mv', f, other], errno.EPERM)):
            r = subprocess.run(argv, capture_output=True, text=True)
            check(r.returncode != 0 and os.strerror(expected) in r.stderr,
                  '%s: status %d, %r' % (argv[0], r.returncode, r.stderr))
        check(os.path.exists(f) and not os.path.exists(other), 'the file moved')


def case_quota(vfs_host):
    with Mounted(vfs_host) as m:
        f = m.path('libusb')
        for word, action, expected in (('ram', lambda: open(f), errno.ENOMEM),
                                       ('caps', lambda: open(f), errno.EMFILE),
                                       ('ram', lambda: os.listdir(m.dir), errno.ENOMEM),
                                       ('caps', lambda: os.listdir(m.dir), errno.EMFILE)):
            m.control('fail-alloc 1 %s\n' % word)
            got = os_error(action)
            check(got == expected, 'fail-alloc %s: errno %s, expected %s' % (word, got, expected))
            check(os_error(action) is None, 'fail-alloc %s: the next call fails too' % word)
        check('vfs-host: open: exception Orbeln::Out_of_ram' in m.stderr(),
              'no log line for the exception: ' + m.stderr())
        check(m.stop() == 0, 'exit status %s' % m.status)
        check('heap' not in m.stderr(), m.stderr())


class Poller(threading.Thread):
    """A client that opens the file and blocks in poll() for POLLIN."""

    def __init__(self, path, timeout_ms):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDONLY)
        self.timeout_ms = timeout_ms
        self.polling = threading.Event()
        self.events = None
        self.error = None

    def run(self):
        p = select.poll()
        p.register(self.fd, select.POLLIN)
        self.polling.set()
        try:
            self.events = p.poll(self.timeout_ms)
        except OSError as e:
            self.error = e.errno

    def close(self):
        try:
            os.close(self.fd)
        except OSError as e:
            # The flush of a file whose mount has ended fails; the descriptor is closed.
            if e.errno != errno.ENOTCONN:
                raise


def readable(events):
    return any(revents & select.POLLIN for _, revents in events or [])


def raise_and_join(m, pollers, timeout):
    for p in pollers:
        p.start()
    for p in pollers:
        check(p.polling.wait(5), 'a client never polled')
    time.sleep(0.2)  # let the clients block in the kernel; not a measurement
    check(not any(p.events is not None for p in pollers), 'a client returned before the event')
    m.control('usb-event\n')
    deadline = time.monotonic() + timeout
    for p in pollers:
        p.join(max(0, deadline - time.monotonic()))


def case_poll(vfs_host):
    with Mounted(vfs_host) as m:
        f = m.path('libusb')
        fd = os.open(f, os.O_RDONLY)
        try:
            p = select.poll()
            p.register(fd, select.POLLIN | select.POLLOUT)
            check(p.poll(300) == [(fd, select.POLLOUT)], 'ready before an event')
            blocked = Poller(f, 10000)
            raise_and_join(m, [blocked], 1.0)
            check(not blocked.is_alive() and readable(blocked.events),
                  'the blocked client saw %s' % blocked.events)
            check(readable(p.poll(0)), 'not read-ready after the event')
            m.control('handle-events\n')
            check(p.poll(0) == [(fd, select.POLLOUT)], 'read-ready after the event handling')
            blocked.close()
        finally:
            os.close(fd)


def case_many(vfs_host):
    with Mounted(vfs_host) as m:
        pollers = [Poller(m.path('libusb'), 10000) for _ in range(8)]
        try:
            raise_and_join(m, pollers, 1.0)
            woken = [not p.is_alive() and readable(p.events) for p in pollers]
            check(all(woken), 'woken by one event: %s' % woken)
        finally:
            for p in pollers:
                p.join(10)
                p.close()


def case_flood(vfs_host):
    """Requests are answered while the backend raises without pause."""
    with Mounted(vfs_host, '--io-flood') as m:
        fd = os.open(m.path('libusb'), os.O_RDONLY)  # the device is plugged: the flood starts
        try:
            p = select.poll()
            p.register(fd, select.POLLIN)
            check(readable(p.poll(5000)), 'not read-ready while the backend floods')
            answered = []

            def requests():
                for _ in range(50):
                    os.stat(m.path('.control'))
                    answered.append(sorted(os.listdir(m.path())))
            client = threading.Thread(target=requests, daemon=True)
            client.start()
            client.join(10)
            check(not client.is_alive(), 'requests not answered while the backend floods')
            check(answered == [['.control', 'libusb']] * 50, 'listings: %s' % answered[:1])
        finally:
            os.close(fd)
        check(m.stop() == 0, 'exit status %s: %s' % (m.status, m.stderr()))


def case_stop(vfs_host):
    def umount(m):
        subprocess.run(['umount', m.dir], check=True)
        return m.wait()

    for name, clients, stop in (('SIGTERM', 3, lambda m: m.stop(signal.SIGTERM)),
                                ('SIGINT', 3, lambda m: m.stop(signal.SIGINT)),
                                ('SIGHUP', 3, lambda m: m.stop(signal.SIGHUP)),
                                ('umount', 0, umount)):
        with Mounted(vfs_host) as m:
            pollers = [Poller(m.path('libusb'), 20000) for _ in range(clients)]
            for p in pollers:
                p.start()
                check(p.polling.wait(5), '%s: a client never polled' % name)
            time.sleep(0.2)  # let the clients block in the kernel; not a measurement
            status = stop(m)
            check(status == 0, '%s: exit status %s: %s' % (name, status, m.stderr()))
            check(not os.path.ismount(m.dir), '%s: still mounted' % name)
            for p in pollers:
                p.join(10)
                check(not p.is_alive(), '%s: a client still blocks' % name)
                ended = p.error is not None or any(
                    revents & (select.POLLERR | select.POLLHUP) for _, revents in p.events)
                check(ended, '%s: the client saw %s' % (name, p.events))
                check(os_error(lambda: os.read(p.fd, 1)) in (errno.ENOTCONN, errno.ENODEV),
                      '%s: read after the end' % name)
                p.close()
            check('heap' not in m.stderr() and 'exception' not in m.stderr(),
                  '%s: %s' % (name, m.stderr()))


def case_control_stream(vfs_host):
    with Mounted(vfs_host) as m:
        fd = os.open(m.path('libusb'), os.O_RDONLY)
        ctl = os.open(m.path('.control'), os.O_WRONLY)
        try:
            p = select.poll()
            p.register(fd, select.POLLIN)
            def pollin():
                return readable(p.poll(0))
            # One write, two commands: the raise is handled by the second, no POLLIN stays.
            os.write(ctl, b'usb-event\nhandle-events\n')
            check(not pollin(), 'POLLIN after one write of an event and its handling')
            # A command split across two writes, comments and blank lines.
            check(os.write(ctl, b'# raise\n\nusb-') == 13, 'the first half was not taken')
            check(not pollin(), 'POLLIN before the line was complete')
            os.write(ctl, b'event # now\n')
            check(pollin(), 'no POLLIN after the line was completed')
            os.write(ctl, b'handle-events\n')
            # A refused first line fails the write and is logged.
            check(os_error(lambda: os.write(ctl, b'bogus\nusb-event\n')) == errno.EINVAL,
                  'a refused line did not fail its write')
            check('vfs-host: .control: refused "bogus": unknown command \'bogus\'' in m.stderr(),
                  m.stderr())
            check(not pollin(), 'a line after the refused one ran')
            # fail-alloc takes the range scripts take.
            for n, expected in (('1000000', None), ('1000001', errno.EINVAL), ('0', errno.EINVAL)):
                got = os_error(lambda: os.write(ctl, b'fail-alloc %s ram\n' % n.encode()))
                check(got == expected, 'fail-alloc %s: %s' % (n, got))
            # A line longer than the limit is refused when it ends.
            check(os.write(ctl, b'x' * 3000) == 3000, 'the start of a long line was not taken')
            check(os_error(lambda: os.write(ctl, b'x' * 2000 + b'\n')) == errno.EINVAL,
                  'a line of 5000 bytes was taken')
            check('longer than 4096 bytes' in m.stderr(), m.stderr())
            # Large writes come in pieces: every line of a well-formed MiB runs ...
            mib = b'handle-events\n' * (1024 * 1024 // 14)
            check(os.write(ctl, mib) == len(mib), 'a well-formed MiB was not taken whole')
            # ... and a bad line in the second MiB ends the write just before it.
            bad_at = len(mib) + 7 * 14
            text = mib + b'handle-events\n' * 7 + b'bogus\n' + b'handle-events\n' * 1000
            check(os.write(ctl, text) == bad_at, 'the write did not stop at the bad line')
            check(os_error(lambda: os.write(ctl, text[bad_at:])) == errno.EINVAL,
                  'the next write, at the bad line, did not fail')
            # The last line needs no line end: it runs at close.
            with open(m.path('.control'), 'w') as f:
                f.write('handle-events\nusb-event')
                f.flush()
                check(not pollin(), 'the last line ran before the close')
            check(pollin(), 'the last line did not run at the close')
        finally:
            os.close(ctl)
            os.close(fd)


def case_control_nothing_to_raise(vfs_host):
    # A usb-event that raises nothing (no device plugged yet, or a backend that makes no events
    # up) is refused by the control file: the writer learns that nothing happened.
    backends = [([], 'no device plugged yet'),
                (['--backend', 'linux', '--usb-device', 'fffe:fffe'], 'unsupported by this backend')]
    for options, why in backends:
        refusal = 'refused "usb-event": ' + why
        with Mounted(vfs_host, *options) as m:
            with open(m.path('.control'), 'w') as f:
                r = subprocess.run(['echo', 'usb-event'], stdout=f, stderr=subprocess.PIPE,
                                   text=True, timeout=10)
            check(r.returncode != 0 and os.strerror(errno.ENXIO) in r.stderr,
                  '%s: echo usb-event > .control: %d, %r' % (why, r.returncode, r.stderr))
            ctl = os.open(m.path('.control'), os.O_RDWR)
            try:
                # The write's first line: the write fails, nothing after it runs.
                got = os_error(lambda: os.write(ctl, b'usb-event\nmounts\n'))
                said = read_all(ctl).decode()
                check(got == errno.ENXIO and said == refusal + '\n', '%s: first line: %s, %r'
                      % (why, got, said))
                # After a line that ran: a short count, and the retry fails without a second word.
                taken = os.write(ctl, b'mounts\nusb-event\nmounts\n')
                said = read_all(ctl).decode()
                check(taken == 7 and said == 'fs0 libusb\n' + refusal + '\n',
                      '%s: a later line: %d, %r' % (why, taken, said))
                got = os_error(lambda: os.write(ctl, b'usb-event\nmounts\n'))
                said = read_all(ctl)
                check(got == errno.ENXIO and said == b'', '%s: the retry: %s, %r' % (why, got, said))
            finally:
                os.close(ctl)
            log = m.stderr()
            check(log.count('vfs-host: .control: ' + refusal + '\n') == 3, '%s: %s' % (why, log))
            if options:
                continue
            # Once an open has plugged the device, the event is raised.
            fd = os.open(m.path('libusb'), os.O_RDONLY)
            try:
                p = select.poll()
                p.register(fd, select.POLLIN)
                check(m.converse('usb-event\n') == 'raised\n', 'the raise')
                check(readable(p.poll(0)), 'no POLLIN after the raise')
            finally:
                os.close(fd)


def case_control_client(vfs_host):
    # vfs-host control: a shell's client of the control file, one conversation, each line's
    # output printed as it is read back; exit 1 for a refused line or a failed USB command.
    with Mounted(vfs_host) as m:
        def client(*lines, stdin=None):
            return subprocess.run([vfs_host, 'control', m.dir, *lines], input=stdin,
                                  capture_output=True, text=True, timeout=60)
        r = client('mounts', 'open /libusb; usb-event; handle-events', 'ready h1')
        check((r.returncode, r.stdout, r.stderr) ==
              (0, 'fs0 libusb\nOPEN_OK h1\nraised\nhandled\nread_ready=0 write_ready=1\n', ''),
              'lines: %r' % (r,))
        # Standard input, and the handles of the session every conversation shares.
        r = client(stdin='stat /libusb\nclose h1\n')
        check(r.returncode == 0 and r.stdout.startswith('STAT_OK') and
              r.stdout.endswith('closed h1\n'), 'standard input: %r' % (r,))
        # A refused line names itself and fails the run; the lines after it still run.
        r = client('bogus', 'mounts')
        check((r.returncode, r.stdout) == (1, 'fs0 libusb\n') and
              r.stderr == 'vfs-host: control: refused "bogus": unknown command \'bogus\' '
                          '(vfs-host --help lists them)\n', 'refused: %r' % (r,))
        # A USB command that fails (the simulated backend has no device) fails the run.
        r = client('usb-claim 0')
        check((r.returncode, r.stdout) == (1, 'usb-claim 0: unsupported by this backend\n'),
              'usb: %r' % (r,))
    r = subprocess.run([vfs_host, 'control', '/nonexistent/mount', 'mounts'],
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 1 and r.stderr == 'vfs-host: control: cannot open '
          '/nonexistent/mount/.control: No such file or directory\n', 'no mount: %r' % (r,))


def page_aligned(data):
    """`data` in a buffer of its own pages, so that the kernel cuts a write of it at 1 MiB."""
    buf = mmap.mmap(-1, len(data))
    buf.write(data)
    return buf


def case_control_pieces(vfs_host):
    # The kernel hands a large write over in pieces of 1 MiB: a refused line never runs in
    # part, wherever the cut falls and however the writer goes on after a short count.
    mib = 1024 * 1024
    with Mounted(vfs_host) as m:
        fd = os.open(m.path('libusb'), os.O_RDONLY)  # the device is plugged: events can be raised
        try:
            p = select.poll()
            p.register(fd, select.POLLIN)

            def buffered_write(data):
                with open(m.path('.control'), 'wb') as f:
                    f.write(page_aligned(data))

            good = b'handle-events\n' * ((mib - 6) // 14)
            pad = b'#' * (mib - 6 - len(good) - 1) + b'\n'
            cases = [
                ('a comment of 1 MiB, an event after it', b'#' + b'x' * (mib - 1) + b'usb-event\n'),
                ('1 MiB of one word, then a line', b'z' * mib + b'fail-alloc 1 ram\n'),
                ('a bad line cut where the second piece begins',
                 good + pad + b'bogus usb-event\nfail-alloc 1 ram\n'),
            ]
            for name, data in cases:
                got = os_error(lambda: buffered_write(data))
                check(got == errno.EINVAL, '%s: the write gave %s' % (name, got))
                check(not readable(p.poll(0)), '%s: an event was raised' % name)
                check(os_error(lambda: os.listdir(m.dir)) is None, '%s: an allocation failed' % name)
            ctl = os.open(m.path('.control'), os.O_WRONLY)
            try:
                got = os_error(lambda: os.write(ctl, b'x' * mib + b'\n'))
                check(got == errno.EINVAL, 'a line of 1 MiB and its end: %s' % got)
                os.write(ctl, b'usb-event\n')
                check(readable(p.poll(0)), 'the conversation refused a good line after a bad one')
            finally:
                os.close(ctl)
            check(m.stderr().count('.control: refused') == 4, m.stderr())
        finally:
            os.close(fd)


def case_control_conversation(vfs_host):
    with Mounted(vfs_host) as m:
        a = os.open(m.path('.control'), os.O_RDWR)
        b = os.open(m.path('.control'), os.O_RDWR)
        try:
            p = select.poll()
            p.register(a, select.POLLIN | select.POLLOUT)
            check(p.poll(0) == [(a, select.POLLOUT)], 'a new conversation has something to read')
            # Lines run in order; what they print is read back from the same open file only.
            os.write(a, b'mounts\ndirectory /\n')
            check(p.poll(0) == [(a, select.POLLIN | select.POLLOUT)], 'no POLLIN with output')
            check(os.read(a, 4) == b'fs0 ', 'a read in part')
            check(read_all(a) == b'libusb\ndirectory=1\n', 'the rest')
            check(read_all(b) == b'', 'the other conversation read something')
            check(p.poll(0) == [(a, select.POLLOUT)], 'POLLIN after everything was read')
            # A client blocked in poll() wakes when output comes.
            woken = []
            pin = select.poll()
            pin.register(a, select.POLLIN)
            poller = threading.Thread(target=lambda: woken.append(pin.poll(10000)), daemon=True)
            poller.start()
            time.sleep(0.2)  # let the poll block in the kernel; not a measurement
            os.write(b, b'mounts\n')
            check(poller.is_alive(), 'output of another conversation woke the poll')
            os.write(a, b'open /libusb\n')
            poller.join(10)
            check(woken and readable(woken[0]), 'the poll saw %s' % woken)
            check(read_all(a) == b'OPEN_OK h1\n', 'the open')
            check(read_all(b) == b'fs0 libusb\n', 'the other conversation')
            # Handles are the session's, shared by the conversations.
            os.write(b, b'close h1\n')
            check(read_all(b) == b'closed h1\n', 'the other conversation closed h1')
            # A refused line fails its write, and its reason is what the next read returns.
            for line, reason in (('bogus', "unknown command 'bogus'"),
                                 ('quit', 'closing the file'),
                                 ('wait h1', 'poll')):
                got = os_error(lambda: os.write(a, line.encode() + b'\n'))
                said = read_all(a).decode()
                check(got == errno.EINVAL and said.startswith('refused "%s": ' % line) and
                      reason in said and said.endswith('\n') and said.count('\n') == 1,
                      '%s: %s, %r' % (line, got, said))
            # A word with a terminal control sequence in it is shown escaped, in the reply and
            # on standard error, as the quoted line is.
            got = os_error(lambda: os.write(a, b'\x1b[2J\n'))
            said = read_all(a).decode()
            refusal = ('refused "\\x1b[2J": unknown command \'\\x1b[2J\' '
                       '(vfs-host --help lists them)\n')
            check(got == errno.EINVAL and said == refusal, '%s, %r' % (got, said))
            check('vfs-host: .control: ' + refusal in m.stderr() and '\x1b' not in m.stderr(),
                  m.stderr())
        finally:
            os.close(a)
            os.close(b)
        # cat reads a conversation of its own, with nothing in it, and ends.
        r = subprocess.run(['cat', m.path('.control')], capture_output=True, timeout=10)
        check(r.returncode == 0 and r.stdout == b'', 'cat: %d, %r' % (r.returncode, r.stdout))


def case_control_use(vfs_host):
    # A conversation reaches every file system: its use picks one for it alone, fs0 before.
    with Mounted(vfs_host, '--config-text', SEVERAL) as m:
        a = os.open(m.path('.control'), os.O_RDWR)
        b = os.open(m.path('.control'), os.O_RDWR)
        try:
            def say(fd, text):
                os.write(fd, text.encode())
                return read_all(fd).decode()
            check(say(a, 'stat /b\n').startswith('STAT_ERR_NO_ENTRY device=fs0'), 'fs0 first')
            check(say(a, 'use 1\n') == 'using fs1\n', 'use 1')
            got = say(a, 'stat /b\nopen /b\n')
            check(re.fullmatch(r'STAT_OK type=DATA_FILE .* device=fs1 .*\nOPEN_OK h1\n', got), got)
            # The other conversation is still at fs0; the handle goes to the file system it is of.
            got = say(b, 'stat /a\nstat /b\nready h1\n')
            check(re.fullmatch(r'STAT_OK type=DATA_FILE .* device=fs0 .*\nSTAT_ERR_NO_ENTRY '
                               r'device=fs0\nread_ready=\d write_ready=\d\n', got), got)
            got = os_error(lambda: os.write(b, b'use 2\n'))
            check(got == errno.EINVAL and read_all(b) == b'refused "use 2": no file system fs2\n',
                  'use 2: %s' % got)
            check(say(a, 'close h1\nstat /b\n').startswith('closed h1\nSTAT_OK'), 'a stays at fs1')
        finally:
            os.close(a)
            os.close(b)
        # A new conversation starts at fs0 again.
        check(m.converse('stat /b\n').startswith('STAT_ERR_NO_ENTRY device=fs0'), 'a new one')


def case_control_unread(vfs_host):
    # Output nobody reads holds the writer back at 1 MiB, blocking or not: the write fails with
    # EAGAIN and runs nothing, poll() shows no POLLOUT, and a reader that catches up gets every
    # byte back and wakes a writer polling for POLLOUT.
    bound = 1 << 20
    lines = b'help\n' * 1000
    with Mounted(vfs_host) as m:
        one = m.converse('help\n').encode()
        for flags in (os.O_NONBLOCK, 0):
            ctl = os.open(m.path('.control'), os.O_RDWR | flags)
            try:
                got = None
                for _ in range(2 * bound // len(one) + 2):
                    got = os_error(lambda: os.write(ctl, lines))
                    if got is not None:
                        break
                check(got == errno.EAGAIN, 'flags %o: no write was held back: %s' % (flags, got))
                p = select.poll()
                p.register(ctl, select.POLLIN | select.POLLOUT)
                check(p.poll(0) == [(ctl, select.POLLIN)], 'poll when full: %s' % p.poll(0))
                woken = []
                pout = select.poll()
                pout.register(ctl, select.POLLOUT)
                poller = threading.Thread(target=lambda: woken.append(pout.poll(10000)),
                                          daemon=True)
                poller.start()
                time.sleep(0.2)  # let the poll block in the kernel; not a measurement
                out = read_all(ctl)
                poller.join(10)
                check(woken and woken[0] and woken[0][0][1] & select.POLLOUT,
                      'the poll saw %s' % woken)
                check(out == one * (len(out) // len(one)),
                      'the output read back is not whole help texts: %d bytes' % len(out))
                check(bound <= len(out) < bound + len(one), '%d bytes unread' % len(out))
                check(os.write(ctl, b'mounts\n') == 7 and read_all(ctl) == b'fs0 libusb\n',
                      'the conversation after the reader caught up')
            finally:
                os.close(ctl)
        # A conversation opened for writing only cannot read: nothing holds it back.
        ctl = os.open(m.path('.control'), os.O_WRONLY | os.O_NONBLOCK)
        try:
            for _ in range(100):
                check(os.write(ctl, lines) == len(lines), 'a writer alone was held back')
        finally:
            os.close(ctl)


# Says 'opened' once the file is open and its write about to begin, so that the test's wait for
# the write to reach vfs-host does not also hold the interpreter's start on a loaded machine.
CONTROL_WRITER = '''import os, sys
try:
    fd = os.open(sys.argv[1], os.O_RDWR)
    print('opened', flush=True)
    os.write(fd, sys.argv[2].encode())
    print('written')
except OSError as e:
    print(e.errno)
except KeyboardInterrupt:
    print('interrupted')
'''


def control_writer(m, text):
    """A client that writes `text` to the control file, started once the file is open."""
    p = subprocess.Popen([sys.executable, '-c', CONTROL_WRITER, m.path('.control'), text],
                         stdout=subprocess.PIPE, text=True)
    check(p.stdout.readline() == 'opened\n', 'the writer did not open the control file')
    return p


def case_control_waits(vfs_host):
    # A line whose open waits for the device: the mount serves on, another conversation's line
    # waits its turn (the kernel takes one write to the file at a time), an interrupt or a stop
    # ends the line and fails its write.
    with Mounted(vfs_host, '--device-delay', '30000') as m:
        first = control_writer(m, 'open /libusb\n')
        time.sleep(0.5)  # let the line reach its wait; not a measurement
        check(sorted(os.listdir(m.dir)) == ['.control', 'libusb'], 'listing while a line waits')
        other = control_writer(m, 'mounts\n')
        time.sleep(0.3)  # let the write reach the kernel; not a measurement
        check(other.poll() is None, 'a second line ran while one waits')
        first.send_signal(signal.SIGINT)
        check(first.communicate(timeout=10)[0] == 'interrupted\n', 'the interrupt')
        check(other.communicate(timeout=10)[0] == 'written\n', 'the second line after it')
        check('refused "open /libusb": interrupted' in m.stderr(), m.stderr())
        last = control_writer(m, 'open /libusb\n')
        time.sleep(0.5)  # let the line reach its wait; not a measurement
        check(m.stop() == 0, 'exit status %s: %s' % (m.status, m.stderr()))
        check(last.communicate(timeout=10)[0] in ('%d\n' % errno.ECANCELED,
                                                  '%d\n' % errno.ENOTCONN),
              'the line that waited at the stop')
        check('heap' not in m.stderr(), m.stderr())
    # An open that arrives while a control line waits runs after the line, not inside it
    # (where the line's write would wait for it): FUSE's debugging output shows the write
    # answered before the open.
    with Mounted(vfs_host, '-d', '--device-delay', '2000') as m:
        line = control_writer(m, 'open /libusb\n')
        time.sleep(0.5)  # let the line reach its wait; not a measurement
        opener = Opener(m.path('libusb'))
        opener.start()
        check(line.communicate(timeout=10)[0] == 'written\n', 'the line that waited')
        opener.join(10)
        check(opener.fd is not None, 'the open ended with %s' % opener.error)
        opener.close()
        log = m.stderr()
    requests = re.findall(r'unique: (\d+), opcode: (\w+) ', log)
    write = next(u for u, op in requests if op == 'WRITE')
    after = requests[[u for u, _ in requests].index(write) + 1:]
    opened = next(u for u, op in after if op == 'OPEN')
    answered = re.findall(r'unique: (\d+), (?:success|error)', log)
    check(answered.index(write) < answered.index(opened),
          'the open (%s) was answered before the line\'s write (%s)' % (opened, write))


def case_sigpipe(vfs_host):
    # Its standard error a pipe nobody reads any more: a log line must not end vfs-host.
    with tempfile.TemporaryDirectory() as tmp:
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([vfs_host, 'mount', tmp], stdout=subprocess.DEVNULL,
                                stderr=write_end)
        os.close(write_end)
        try:
            wait_until(lambda: os.path.ismount(tmp) or proc.poll() is not None, 10,
                       'the mount appears')
            os.close(read_end)
            read_end = None
            ctl = os.open(os.path.join(tmp, '.control'), os.O_WRONLY)
            got = os_error(lambda: os.write(ctl, b'bogus\n'))
            os.close(ctl)
            check(got == errno.EINVAL, 'a refused line gave %s' % got)
            check(proc.poll() is None, 'vfs-host ended with %s' % proc.poll())
            proc.terminate()
            check(proc.wait(timeout=10) in (0, 1), 'exit status %s' % proc.returncode)
            check(not os.path.ismount(tmp), 'still mounted')
        finally:
            if read_end is not None:
                os.close(read_end)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if os.path.ismount(tmp) or os_error(lambda: os.lstat(tmp)) == errno.ENOTCONN:
                subprocess.run(['umount', '-l', tmp], check=False)


def case_creates(vfs_host):
    # What makes a node reaches the plug-in's open operations with create; what the VFS has
    # no counterpart for is refused as Linux programs expect. Nothing answers ENOSYS.
    for options, where in (([], ''), (['--config-text', SEVERAL], 'fs0/')):
        with Mounted(vfs_host, *options) as m:
            f = m.path(where + ('libusb' if not where else 'a'))
            new = m.path(where + 'new')
            cases = [
                ('create', lambda: os.close(os.open(new, os.O_CREAT | os.O_WRONLY)), errno.EPERM),
                ('mkdir', lambda: os.mkdir(new), errno.EPERM),
                ('symlink', lambda: os.symlink('target', new), errno.EPERM),
                ('link', lambda: os.link(f, new), errno.EPERM),
                ('mkfifo', lambda: os.mkfifo(new), errno.EPERM),
                ('readlink', lambda: os.readlink(f), errno.EINVAL),
                ('setxattr', lambda: os.setxattr(f, 'user.a', b'1'), errno.EPERM),
                ('getxattr', lambda: os.getxattr(f, 'user.a'), errno.ENODATA),
                ('listxattr', lambda: check(os.listxattr(f) == [], 'attributes'), None),
                ('removexattr', lambda: os.removexattr(f, 'user.a'), errno.ENODATA),
                ('SEEK_DATA', lambda: os.lseek(fd, 0, os.SEEK_DATA), errno.ENXIO),
                ('statfs', lambda: os.statvfs(m.dir), None),
            ]
            if where:
                cases.append(('mkdir in the mount\'s own root', lambda: os.mkdir(m.path('fs9')),
                              errno.EPERM))
            fd = os.open(m.path('.control'), os.O_WRONLY)
            try:
                for name, action, expected in cases:
                    got = os_error(action)
                    check(got == expected, '%s%s: errno %s, expected %s' % (where, name, got,
                                                                             expected))
            finally:
                os.close(fd)
            for argv, expected in ((['touch', new], errno.EPERM), (['mkdir', new], errno.EPERM),
                                   (['ln', '-s', 'x', new], errno.EPERM),
                                   (['cp', '/dev/null', new], errno.EPERM)):
                r = subprocess.run(argv, capture_output=True, text=True)
                check(r.returncode != 0 and os.strerror(expected) in r.stderr,
                      '%s: status %d, %r' % (argv[0], r.returncode, r.stderr))
            check(not os.path.exists(new), 'a node was made')


def case_node_names(vfs_host):
    for config, lines in (
            ('<vfs><libusb name="a/b"/></vfs>',
             ['vfs-host: fs0: the node "a/b" has no Linux name (a slash in it); '
              'the mount leaves it out']),
            ('<vfs><libusb name="usb0"/><libusb name=""/></vfs>',
             ['vfs-host: fs1: the node "" has no Linux name (empty); the mount leaves it out']),
            ('<vfs><libusb name="usb0"/></vfs>', [])):
        with Mounted(vfs_host, '--config-text', config) as m:
            reported = [l for l in m.stderr().splitlines() if 'Linux name' in l]
            check(reported == lines, '%s: %s' % (config, reported))


def as_user(uid, code):
    """Runs Python `code` as user `uid`; its standard output, or None where setpriv is missing."""
    setpriv = shutil.which('setpriv')
    if os.geteuid() != 0 or not setpriv:
        return None
    r = subprocess.run([setpriv, '--reuid=%d' % uid, '--regid=%d' % uid, '--clear-groups',
                        sys.executable, '-c', code], capture_output=True, text=True, timeout=10)
    check(r.returncode == 0, 'as user %d: %r' % (uid, r.stderr))
    return r.stdout.split()


def case_fuse_options(vfs_host):
    # -o ro: the kernel refuses every change, the control file too.
    with Mounted(vfs_host, '-o', 'ro') as m:
        check(os_error(lambda: m.control('usb-event\n')) == errno.EROFS, 'a write to .control')
        check(os_error(lambda: os.mkdir(m.path('d'))) == errno.EROFS, 'a mkdir')
        check(sorted(os.listdir(m.dir)) == ['.control', 'libusb'], 'the listing')
    # -d: FUSE's debugging output on standard error.
    with Mounted(vfs_host, '-d') as m:
        os.stat(m.path('libusb'))
        check('vfs-host: fuse: unique: ' in m.stderr() and 'LOOKUP' in m.stderr(), m.stderr())
    # An option FUSE does not know, or one its set-up refuses, fails the mount with one line
    # that names the option as given, in vfs-host's words.
    with tempfile.TemporaryDirectory() as tmp:
        for option, words in (('no_such_option', '"-o no_such_option"'),
                              ('max_read=4096', 'maximum read size')):
            line = refused([vfs_host, '-o', option], tmp)
            check(words in line and option + "'" not in line and 'fuse: fuse:' not in line,
                  '%s: %s' % (option, line))
            check(not os.path.ismount(tmp), '%s: left mounted' % option)
    # -f, which FUSE programs take, changes nothing: the mount runs in the foreground.
    with Mounted(vfs_host, '-f') as m:
        check(sorted(os.listdir(m.dir)) == ['.control', 'libusb'], 'the listing with -f')
    # A mount point that holds something: one warning, and the mount hides it.
    with Mounted(vfs_host, holding='hidden') as m:
        warnings = [l for l in m.stderr().splitlines() if 'warning' in l]
        check(warnings == ['vfs-host: warning: mount point %s is not empty: the mount hides what '
                           'it holds while it lasts' % m.dir], m.stderr())
        check('hidden' not in os.listdir(m.dir), 'the listing shows the hidden file')
    with Mounted(vfs_host) as m:
        check('warning' not in m.stderr(), m.stderr())
    for argv in (['-o', 'ro', '-e', 'mounts'], ['-d', '-e', 'mounts'], ['-f', '-e', 'mounts'],
                 ['-o', 'ro x', 'mount', '/']):
        r = subprocess.run([vfs_host, *argv], capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and r.stderr.startswith('vfs-host: '),
              '%s: status %d, %r' % (argv, r.returncode, r.stderr))
    # Another user enters a mount only with allow_other, and never writes its control file.
    probe = ('import os, sys\n'
             'def e(a):\n'
             '    try:\n'
             '        a()\n'
             '        return "ok"\n'
             '    except OSError as x:\n'
             '        return str(x.errno)\n'
             'd = sys.argv[1] if len(sys.argv) > 1 else %r\n'
             'print(e(lambda: os.listdir(d)), e(lambda: os.stat(d + "/libusb")),\n'
             '      e(lambda: os.close(os.open(d + "/.control", os.O_WRONLY))))\n')
    for options, expected in (([], [str(errno.EACCES)] * 3),
                              (['-o', 'allow_other'], ['ok', 'ok', str(errno.EACCES)])):
        with Mounted(vfs_host, *options) as m:
            got = as_user(65534, probe % m.dir)
            if got is None:
                print('not root or no setpriv: the other user is not tried')
                return
            check(got == expected, '%s: another user gets %s' % (options, got))
            check(os_error(lambda: m.control('handle-events\n')) is None,
                  '%s: the mounting user cannot write .control' % options)


class Opener(threading.Thread):
    """A client whose open of `path` blocks until vfs-host answers it."""

    def __init__(self, path, start=None):
        super().__init__(daemon=True)
        self.path = path
        self.start_together = start
        self.fd = None
        self.error = None

    def run(self):
        if self.start_together:
            self.start_together.wait()
        try:
            self.fd = os.open(self.path, os.O_RDONLY)
        except OSError as e:
            self.error = e.errno

    def close(self):
        if self.fd is not None:
            os.close(self.fd)


def blocked_openers(m, count, name='libusb'):
    """`count` clients whose opens wait in vfs-host, the first one running."""
    openers = [Opener(m.path(name)) for _ in range(count)]
    for o in openers:
        o.start()
    time.sleep(0.3)  # let the opens reach vfs-host; not a measurement
    check(all(o.is_alive() for o in openers), 'an open returned before the device was plugged')
    return openers


def case_many_opens(vfs_host):
    # Far more opens than a stack holds nested waits: they queue and end in turn. With
    # vfs-host's stack at 512 KiB, opens served nested inside the waiting one overflow it
    # after about a thousand; the clients are threads, which a loaded machine has few to spare.
    count = 3000
    with Mounted(vfs_host, '--device-delay', '1000', stack_kib=512) as m:
        r = subprocess.run([OPEN_CLIENTS, m.path('libusb'), str(count)], capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 0, 'the clients failed: %r' % r.stderr)
        check(r.stdout == 'opened %d\n' % count, 'the opens ended with %r' % r.stdout)
        check(m.proc.poll() is None, 'vfs-host ended: ' + m.stderr())
        check(m.stop() == 0, 'exit status %s: %s' % (m.status, m.stderr()))
        check('heap' not in m.stderr(), m.stderr())


def case_nested_opens(vfs_host):
    # Opens that wait on many file systems at once, each client its own: however many there
    # are, they nest no deeper than a small stack holds, and end in turn.
    count = 1000
    config = '<vfs>%s</vfs>' % ''.join('<libusb name="u%d"/>' % i for i in range(count))
    with Mounted(vfs_host, '--config-text', config, '--device-delay', '1500',
                 stack_kib=512) as m:
        r = subprocess.run([OPEN_CLIENTS, m.path('fs{}/u{}'), str(count)], capture_output=True,
                           text=True, timeout=60)
        check(m.proc.poll() is None, 'vfs-host ended with %s' % m.proc.poll())
        check(r.returncode == 0 and r.stdout == 'opened %d\n' % count,
              'the opens ended with %r, %r' % (r.stdout, r.stderr))
        check(m.stop() == 0, 'exit status %s: %s' % (m.status, m.stderr()))
    # An open beyond the bound waits its turn and is still interruptible; a stop ends them all.
    config = '<vfs>%s</vfs>' % ''.join('<libusb name="u%d"/>' % i for i in range(20))
    with Mounted(vfs_host, '--config-text', config, '--device-delay', '30000') as m:
        running = [Opener(m.path('fs%d/u%d' % (i, i))) for i in range(16)]
        for o in running:
            o.start()
        time.sleep(0.5)  # let the opens reach vfs-host; not a measurement
        r = subprocess.run(['timeout', '-s', 'INT', '0.5', 'cat', m.path('fs16/u16')],
                           capture_output=True, text=True, timeout=10)
        check(r.returncode == 124, 'the open beyond the bound: cat ended with %d, %r'
              % (r.returncode, r.stderr))
        waiting = Opener(m.path('fs17/u17'))
        waiting.start()
        time.sleep(0.3)  # let the open reach vfs-host; not a measurement
        check(m.stop() == 0, 'exit status %s: %s' % (m.status, m.stderr()))
        for o in running + [waiting]:
            o.join(10)
            check(o.error in (errno.ECANCELED, errno.ENOTCONN), 'an open ended with %s' % o.error)


def case_open_order(vfs_host):
    # Opens that wait are answered in the order they arrived, as FUSE's debugging output
    # shows them: each request's unique number, then each reply's.
    with Mounted(vfs_host, '-d', '--device-delay', '1500') as m:
        openers = []
        for _ in range(5):
            openers.append(Opener(m.path('libusb')))
            openers[-1].start()
            time.sleep(0.1)  # one after the other; not a measurement
        for o in openers:
            o.join(10)
            check(o.fd is not None, 'an open ended with %s' % o.error)
            o.close()
        log = m.stderr()
    arrived = re.findall(r'unique: (\d+), opcode: OPEN ', log)
    opens = set(arrived)
    answered = [u for u in re.findall(r'unique: (\d+), (?:success|error)', log) if u in opens]
    check(len(arrived) == 5 and answered == arrived,
          'arrived %s, answered %s' % (arrived, answered))


def case_waiting_opens(vfs_host):
    with Mounted(vfs_host, '--device-delay', '3000') as m:
        first = blocked_openers(m, 1)[0]
        # Requests that do not wait are answered meanwhile.
        check(sorted(os.listdir(m.dir)) == ['.control', 'libusb'], 'listing while an open waits')
        check(os.stat(m.path('libusb')).st_size == 0, 'stat while an open waits')
        ctl = os.open(m.path('.control'), os.O_RDWR)
        try:
            got = os_error(lambda: os.write(ctl, b'usb-event\n'))
            said = read_all(ctl)
        finally:
            os.close(ctl)
        check(got == errno.ENXIO and said == b'refused "usb-event": no device plugged yet\n',
              'the control file while an open waits: %s, %r' % (got, said))
        check(first.is_alive(), 'the open returned before its device was plugged')
        queued = Opener(m.path('libusb'))
        queued.start()
        first.join(10)
        queued.join(10)
        check(first.fd is not None and queued.fd is not None,
              'opens ended with %s, %s' % (first.error, queued.error))
        first.close()
        queued.close()
    # An interrupted client gets its answer at once, queued or running.
    with Mounted(vfs_host, '--device-delay', '30000') as m:
        for what in ('running', 'queued'):
            r = subprocess.run(['timeout', '-s', 'INT', '0.5', 'cat', m.path('libusb')],
                               capture_output=True, text=True, timeout=10)
            check(r.returncode == 124, '%s: cat ended with %d, %r' % (what, r.returncode, r.stderr))
            if what == 'running':
                waiting = blocked_openers(m, 1)[0]
        check(waiting.is_alive(), 'the open behind the interrupted one ended')
        check(m.stop() == 0, 'exit status %s: %s' % (m.status, m.stderr()))
        waiting.join(10)
        check(waiting.error == errno.ECANCELED, 'the open ended with %s' % waiting.error)


def linux_backend_waits(m):
    """Whether an open with the linux backend waits here, or fails as a system without USB does."""
    probe = Opener(m.path('libusb'))
    probe.start()
    probe.join(0.3)
    if not probe.is_alive() and 'no USB support on this system' in m.stderr():
        return False
    return True


def case_stop_while_opens_wait(vfs_host):
    # 30 s of device delay, or a device that never comes: the stop must not wait for them.
    backends = [('sim', ['--device-delay', '30000']),
                ('linux', ['--backend', 'linux', '--usb-device', 'fffe:fffe'])]
    for backend, options in backends:
        for how in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            name = '%s, %s' % (backend, how.name)
            with Mounted(vfs_host, *options) as m:
                if backend == 'linux' and not linux_backend_waits(m):
                    print('the linux backend cannot start here: %s' % m.stderr())
                    break
                openers = blocked_openers(m, 3)
                check(m.stop(how) == 0, '%s: exit status %s: %s' % (name, m.status, m.stderr()))
                check(not os.path.ismount(m.dir), '%s: still mounted' % name)
                for o in openers:
                    o.join(10)
                    check(o.error in (errno.ECANCELED, errno.ENOTCONN),
                          '%s: an open ended with %s' % (name, o.error))
                check('heap' not in m.stderr(), '%s: %s' % (name, m.stderr()))


def refused(argv, path, env=None):
    r = subprocess.run(argv + ['mount', path], capture_output=True, text=True, env=env,
                       timeout=10)
    lines = r.stderr.splitlines()
    check(r.returncode == 1 and len(lines) == 1 and lines[0].startswith('vfs-host: '),
          '%s: status %d, %r' % (path, r.returncode, r.stderr))
    return lines[0]


def readable_copy(vfs_host, folder):
    """vfs-host and the libraries it loads, copied into `folder` as the build tree lays them out.

    A user other than the build tree's owner may be unable to enter it (a clone in root's home
    or under a private temporary folder); the copy is readable wherever `folder` is. Returns
    the copied vfs-host and the environment that finds the copied runtime library.
    """
    tree = os.path.dirname(os.path.dirname(os.path.abspath(vfs_host)))
    for sub in ('runtime', 'plugin', 'backend/sim', 'backend/linux'):
        source = os.path.join(tree, sub)
        if not os.path.isdir(source):
            continue
        os.makedirs(os.path.join(folder, sub))
        for name in os.listdir(source):
            if '.so' in name and os.path.isfile(os.path.join(source, name)):
                shutil.copy2(os.path.join(source, name), os.path.join(folder, sub, name))
    os.makedirs(os.path.join(folder, 'host'))
    copy = shutil.copy2(vfs_host, os.path.join(folder, 'host', 'vfs-host'))
    env = dict(os.environ, PATH=os.path.join(folder, 'no-bin'),
               LD_LIBRARY_PATH=os.path.join(folder, 'runtime'))
    return copy, env


def case_fusermount_refuses(vfs_host):
    """An unprivileged mount that fusermount3 refuses says why in vfs-host's one line. The user
    may open /dev/fuse (in a mount namespace of the test's own, where a node that every user
    may open stands in for it) but may not write to the mount point, so fusermount3 refuses."""
    tools = [shutil.which(name) for name in ('unshare', 'setpriv', 'fusermount3', 'mount')]
    if os.geteuid() != 0 or not all(tools):
        print('not root, or no unshare, setpriv, fusermount3 or mount: not run')
        return
    unshare, setpriv, fusermount, mount = tools
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        mount_point = os.path.join(tmp, 'dir')
        os.mkdir(mount_point)  # root's: the user may not write to it
        device = os.path.join(tmp, 'fuse')
        os.mknod(device, 0o666 | stat.S_IFCHR, os.stat('/dev/fuse').st_rdev)
        os.chmod(device, 0o666)
        copy, env = readable_copy(vfs_host, os.path.join(tmp, 'tree'))
        env['PATH'] = os.path.dirname(fusermount) + ':' + env['PATH']
        script = ('"$0" --bind "$1" /dev/fuse || exit 77; '
                  'exec "$2" --reuid=65534 --regid=65534 --clear-groups "$3" mount "$4"')
        r = subprocess.run([unshare, '--mount', 'sh', '-c', script, mount, device, setpriv, copy,
                            mount_point], capture_output=True, text=True, env=env, timeout=30)
        if r.returncode == 77 or 'cannot open /dev/fuse' in r.stderr:
            print('no node for /dev/fuse that the user may open: not run: ' + r.stderr.strip())
            return
        expected = ('vfs-host: cannot mount on %s: fusermount3: user has no write access to '
                    'mountpoint %s\n' % (mount_point, mount_point))
        check((r.returncode, r.stderr) == (1, expected),
              'status %d, %r' % (r.returncode, r.stderr))
        check(not os.path.ismount(mount_point), 'left mounted')


def case_bad_mount_point(vfs_host):
    with tempfile.TemporaryDirectory() as tmp:
        file = os.path.join(tmp, 'file')
        open(file, 'w').close()
        for path, words in ((os.path.join(tmp, 'missing'), 'No such file or directory'),
                            (file, 'not a directory')):
            line = refused([vfs_host], path)
            check(words in line, '%s: %s' % (path, line))
            check(not os.path.ismount(path), '%s: left mounted' % path)
        setpriv = shutil.which('setpriv')
        if os.geteuid() == 0 and setpriv:
            os.chmod(tmp, 0o755)
            os.makedirs(os.path.join(tmp, 'dir'))
            copy, env = readable_copy(vfs_host, os.path.join(tmp, 'tree'))
            line = refused([setpriv, '--reuid=65534', '--regid=65534', '--clear-groups', copy],
                           os.path.join(tmp, 'dir'), env)
            # Without the right to open the device the user learns that; with it, that
            # fusermount3 is missing.
            others_rw = stat.S_IROTH | stat.S_IWOTH
            device_open = os.stat('/dev/fuse').st_mode & others_rw == others_rw
            words = 'fusermount3' if device_open else 'cannot open /dev/fuse'
            check(words in line, 'unprivileged: ' + line)
            check(not os.path.ismount(os.path.join(tmp, 'dir')), 'unprivileged: left mounted')
        else:
            print('not root or no setpriv: the unprivileged case is not run')
    # A mount whose server was killed stays, dead; the next vfs-host says how to clear it.
    with Mounted(vfs_host) as m:
        m.proc.kill()
        m.wait()
        # The connection ends when the last reference to the session's device goes: a read the
        # server's io_uring had armed drops its own a moment after the process, and a request
        # sent meanwhile is aborted. From then on every request is refused. The vfs-host started
        # at once meets the first, the next one the second: each says how to clear the mount.
        for dead in ((errno.ENOTCONN, errno.ECONNABORTED), (errno.ENOTCONN,)):
            line = refused([vfs_host], m.dir)
            check(any(os.strerror(e) in line for e in dead) and 'fusermount3 -u ' + m.dir in line,
                  line)
        check(os_error(lambda: os.listdir(m.dir)) == errno.ENOTCONN, 'the mount is not dead')
    with Mounted(vfs_host) as m:
        line = refused([vfs_host], m.dir)
        check('already a mount' in line, line)
        check(mount_count(m.dir) == 1, 'mounted %d times' % mount_count(m.dir))
        check(os.listdir(m.dir), 'the first mount stopped serving')


CASES = {name[len('case_'):]: f for name, f in globals().items() if name.startswith('case_')}


def run_case(case, *args):
    """Runs one case; the test's exit status: SKIPPED where /dev/fuse cannot be opened."""
    try:
        os.close(os.open('/dev/fuse', os.O_RDWR))
    except OSError as e:
        print('skipped: cannot open /dev/fuse: ' + e.strerror)
        return SKIPPED
    try:
        case(*args)
    except Failure as e:
        print('FAILED: %s' % e)
        return 1
    return 0


def main():
    global OPEN_CLIENTS
    vfs_host, case = sys.argv[1], sys.argv[2]
    OPEN_CLIENTS = sys.argv[3] if len(sys.argv) > 3 else None
    return run_case(CASES[case], vfs_host)


if __name__ == '__main__':
    sys.exit(main())
