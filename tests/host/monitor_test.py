#!/usr/bin/env python3
"""`vfs-host monitor` as a child process: where its open cannot succeed, where its standard
output cannot be written, and on a device that is ready again and again with nothing to
complete.

Usage: monitor_test.py VFS_HOST

On the linux backend, the open of the libusb file fails where libusb cannot start, as on a system without USB
support; here that is made so by a limit on open descriptors. The limit is raised from
one with which vfs-host cannot even load its libraries until one with which libusb starts
and the open waits for its device, so the test does not depend on how many descriptors
vfs-host or a sanitizer takes. Every run below that must end by itself with status 1, none
by a signal, and one of them with the monitor's line that libusb could not start. A run that
a sanitizer ended says nothing of vfs-host: short of descriptors, a sanitizer cannot check
memory for its own work and reports what it could not check.
"""

import re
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


def unavailable_open(host):
    """The open fails where libusb cannot start: status 1 and the reason, never a signal."""
    reasons = []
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


def full_output(host):
    """Standard output that cannot be written ends the monitor at once, with status 1, though
    the simulated device goes on being ready."""
    with open('/dev/full', 'w') as full:
        p = subprocess.Popen([host, '--io-interval', '10', '--io-events', '100000', 'monitor'],
                             stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
        try:
            _, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise Failure('the monitor ran on with standard output on /dev/full')
    check(p.returncode == 1, 'status %d, stderr %r' % (p.returncode, err))
    check(err.decode().endswith(
        'vfs-host: write error on standard output: No space left on device\n'), err)


STAMPED = re.compile(r'\[(\d+\.\d{6})\] (.*)')
IDLE = re.compile(r'(\d+) handlings? completed nothing')


def watch(host, args, enough):
    """Runs the monitor on the simulated backend until `enough(lines)` holds for the lines it
    printed (each as (stamp, text)), then stops it with SIGTERM. Returns every line."""
    p = subprocess.Popen([host, *args, 'monitor'], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    text = b''
    lines = []
    deadline = time.monotonic() + 60
    while not enough(lines) and time.monotonic() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], 1)
        if ready:
            chunk = p.stdout.read1(4096)
            if not chunk:
                break
            text += chunk
            lines = [STAMPED.fullmatch(line).groups() for line in text.decode().splitlines()
                     if STAMPED.fullmatch(line)]
    check(enough(lines), 'the monitor printed too little in 60 s, ending %r' % text[-500:])
    p.send_signal(signal.SIGTERM)
    rest, _ = p.communicate(timeout=60)
    check(p.returncode == 0, 'status %d' % p.returncode)
    whole = (text + rest).decode().splitlines()
    for line in whole:
        check(STAMPED.fullmatch(line), 'a line without its stamp: %r' % line)
    return [STAMPED.fullmatch(line).groups() for line in whole]


def idle_handlings_counted(host):
    """Handlings that complete nothing (the simulated device has no transfers) print as a count,
    a line a second at the most (and the rest at the stop), in place of a ready/handled pair
    each."""
    lines = watch(host, ['--io-interval', '5', '--io-events', '100000'],
                  lambda lines: sum(1 for _, t in lines if IDLE.fullmatch(t)) >= 3)
    texts = [t for _, t in lines]
    check(texts[0].startswith('opened /libusb') and texts[-1] == 'stopped', texts)
    check('ready' not in texts and 'handled' not in texts, 'a handling shown: %r' % texts)
    counts = [(float(stamp), int(IDLE.fullmatch(t).group(1))) for stamp, t in lines
              if IDLE.fullmatch(t)]
    check(len(counts) == len(texts) - 2, 'other lines: %r' % texts)
    check(sum(n for _, n in counts) > len(counts), 'nothing folded: %r' % counts)
    # What is left when the monitor stops is counted in one last line, at once.
    periodic = counts[:-1] if IDLE.fullmatch(texts[-2]) else counts
    for (before, _), (after, _) in zip(periodic, periodic[1:]):
        check(after - before >= 1.0, 'two counts %.6f s apart: %r' % (after - before, counts))


def verbose_shows_each(host):
    """With -v every handling shows, as ready and handled, and nothing is counted."""
    lines = watch(host, ['-v', '--io-interval', '5', '--io-events', '100000'],
                  lambda lines: sum(1 for _, t in lines if t == 'handled') >= 5)
    texts = [t for _, t in lines]
    check(not any(IDLE.fullmatch(t) for t in texts), 'a count with -v: %r' % texts)
    pairs = texts[1:-1]
    check(pairs[:10] == ['ready', 'handled'] * 5, texts)
    refused = subprocess.run([host, '-v', '-e', 'mounts'], capture_output=True, text=True)
    check(refused.returncode == 2 and 'vfs-host: -v is an option of the monitor' in
          refused.stderr, refused)


def main():
    host = sys.argv[1]
    failed = 0
    for case in (unavailable_open, full_output, idle_handlings_counted, verbose_shows_each):
        try:
            case(host)
        except Failure as e:
            print('FAILED %s: %s' % (case.__name__, e))
            failed += 1
    print('%d passed, %d failed' % (4 - failed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
