#!/usr/bin/env python3
"""The README's client of a mount's control file, run against the recorded keyboard.

vfs-host mounts the keyboard's file system under umockdev-run (the linux backend on the
replayed device), and the Python client README shows, taken from README itself, submits an
interrupt transfer through `.control`, polls the libusb file, writes `handle-events` and reads
the completion back.

Usage: control_client_test.py VFS_HOST README. Exits 77 (skipped) where umockdev-run is missing
or /dev/fuse cannot be opened.
"""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import time

from recorded_device_test import DESCRIPTION, KEY_A_PRESSED, SKIPPED, SYSFS, client_capture

MARK = '# read_interrupt.py'

EXPECTED = [
    'OPEN_OK h1',
    'claimed 0',
    'submitted t1',
    't1 complete status=COMPLETED length=8 data=' + KEY_A_PRESSED.hex(),
    'handled',
]


def readme_client(readme):
    """The Python block of README that begins with MARK."""
    with open(readme) as f:
        text = f.read()
    start = text.index('```python\n' + MARK) + len('```python\n')
    return text[start:text.index('```', start)]


def main():
    vfs_host, readme = sys.argv[1], sys.argv[2]
    umockdev_run = shutil.which('umockdev-run')
    if not umockdev_run:
        print('skipped: umockdev-run is not installed (Debian package umockdev)')
        return SKIPPED
    try:
        os.close(os.open('/dev/fuse', os.O_RDWR))
    except OSError as e:
        print('skipped: cannot open /dev/fuse: ' + e.strerror)
        return SKIPPED
    with tempfile.TemporaryDirectory() as folder:
        pcap, client, mount = (os.path.join(folder, n) for n in ('c.pcapng', 'client.py', 'm'))
        with open(pcap, 'wb') as f:
            f.write(client_capture())
        with open(client, 'w') as f:
            f.write(readme_client(readme))
        os.mkdir(mount)
        log = tempfile.TemporaryFile(mode='w+')
        server = subprocess.Popen(
            [umockdev_run, '--device', DESCRIPTION, '--pcap', SYSFS + '=' + pcap, '--',
             vfs_host, '--backend', 'linux', 'mount', mount],
            stdout=subprocess.DEVNULL, stderr=log, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not os.path.ismount(mount) and server.poll() is None:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            if not os.path.ismount(mount):
                log.seek(0)
                print('FAILED: no mount: ' + log.read())
                return 1
            run = subprocess.run([sys.executable, client, mount], capture_output=True, text=True,
                                 timeout=60)
        finally:
            if server.poll() is None:
                server.terminate()
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            if os.path.ismount(mount) or lstat_error(mount) == errno.ENOTCONN:
                subprocess.run(['umount', '-l', mount], check=False)
        log.seek(0)
        lines = run.stdout.splitlines()
        if run.returncode != 0 or lines != EXPECTED or server.returncode != 0:
            print('FAILED: client status %d, server status %s\nclient said:\n%s%s\nserver said:\n%s'
                  % (run.returncode, server.returncode, run.stdout, run.stderr, log.read()))
            return 1
    return 0


def lstat_error(path):
    try:
        os.lstat(path)
    except OSError as e:
        return e.errno
    return None


if __name__ == '__main__':
    sys.exit(main())
