#!/usr/bin/env python3
"""`vfs-host --backend linux monitor` as a child process where its open cannot succeed.

Usage: monitor_test.py VFS_HOST

The open of the libusb file fails where libusb cannot start, as on a system without USB
support; here that is made so by a limit on open descriptors. The limit is raised from
one with which vfs-host cannot even load its libraries until one with which libusb starts
and the open waits for its device, so the test does not depend on how many descriptors
vfs-host or a sanitizer takes. Every run below that must end by itself with status 1, none
by a signal, and one of them with the monitor's line that libusb could not start. A run that
a sanitizer ended says nothing of vfs-host: short of descriptors, a sanitizer cannot check
memory for its own work and reports what it could not check.
"""

import resource
import select
import signal
import subprocess
import sys
import time

LIMITS = range(4, 65)
WAITING = ('linux backend: waiting for', 'linux backend: still waiting for')


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def limited(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


def monitor(host, limit):
    """Runs the monitor under `limit` until it ends, or until it waits for its device (or
    has opened one), then stops it with SIGTERM. Returns (waited, status, stdout, stderr)."""
    p = subprocess.Popen([host, '--backend', 'linux', 'monitor'], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=limited(limit))
    out, err = b'', b''
    open_streams = [p.stdout, p.stderr]
    deadline = time.monotonic() + 60
    waited = False
    while open_streams and time.monotonic() < deadline:
        ready, _, _ = select.select(open_streams, [], [], 1)
        for stream in ready:
            chunk = stream.read1(4096)
            if not chunk:
                open_streams.remove(stream)
            elif stream is p.stdout:
                out += chunk
            else:
                err += chunk
        if not waited and (any(w.encode() in err for w in WAITING) or b'] opened ' in out):
            waited = True
            p.send_signal(signal.SIGTERM)
    if open_streams:
        p.kill()
    status = p.wait()
    return waited, status, out.decode(), err.decode()


def main():
    host = sys.argv[1]
    reasons = []
    try:
        for limit in LIMITS:
            waited, status, out, err = monitor(host, limit)
            shown = 'limit %d: status %d, stdout %r, stderr %r' % (limit, status, out, err)
            if waited and status == 0:
                break
            if 'Sanitizer' in err:
                continue
            check(status >= 0, 'ended by signal %d: %s' % (-status, shown))
            check(status == 1, shown)
            reasons += err.splitlines()[-1:]
        else:
            raise Failure('the open never waited, up to a limit of %d' % LIMITS[-1])
        unavailable = 'vfs-host: monitor: cannot open the file of fs0: exception Usb_unavailable'
        check(unavailable in reasons, 'no run said %r:\n%s' % (unavailable, '\n'.join(reasons)))
        help_text = ' '.join(subprocess.run([host, '--help'], capture_output=True, text=True,
                                            check=True).stdout.split())
        check('1 a plug-in' in help_text and 'the monitor could not open the file' in help_text,
              'the exit statuses of --help leave the monitor out:\n' + help_text)
    except Failure as e:
        print('FAILED: %s' % e)
        return 1
    print('1 passed, 0 failed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
