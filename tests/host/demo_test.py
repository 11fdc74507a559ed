#!/usr/bin/env python3
"""The demo on the simulated device, run as a user runs it: every event of the rhythm is
accounted for, a round that times out while the rhythm owes events fails the run, the
latencies go to a CSV file, and a terminal sees a long run's progress on one line.

Usage: demo_test.py VFS_HOST
"""

import csv
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

SUMMARY = re.compile(r'the rhythm raised (\d+) of (\d+) events: (\d+) rounds saw readiness, '
                     r'(\d+) events coalesced, (\d+) rounds timed out\n')
LATENCY = re.compile(r'signal-to-ready latency over (\d+) readinesses \(us\)\n')


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def demo(host, *args, timeout=120):
    return subprocess.run([host, '-q', *args, 'demo'], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def summary(r):
    shown = f'status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}'
    found = SUMMARY.search(r.stdout)
    check(found, 'no summary of the rhythm: ' + shown)
    return [int(n) for n in found.groups()], shown


def every_event_is_accounted_for(host, tmp):
    """A rhythm faster than a round merges events: the run still ends when the rhythm is done,
    without a round that waits for an event already counted."""
    samples = os.path.join(tmp, 'samples.csv')
    r = demo(host, '--io-interval', '1', '--io-events', '300', '--samples', samples)
    (raised, rhythm, ready, coalesced, timed_out), shown = summary(r)
    check(r.returncode == 0, 'the demo failed: ' + shown)
    check('timeout after' not in r.stdout, 'a round timed out: ' + shown)
    check((raised, rhythm, timed_out) == (300, 300, 0), shown)
    check(ready + coalesced == raised, 'events unaccounted for: ' + shown)
    check(r.stdout.count('> wait h1 2000\nready after') == ready, shown)
    latencies = LATENCY.search(r.stdout)
    check(latencies and 0 < int(latencies.group(1)) <= ready, shown)
    with open(samples, newline='') as f:
        rows = list(csv.reader(f))
    check(rows[0] == ['readiness', 'latency_us'], rows[:2])
    check(len(rows) - 1 == int(latencies.group(1)), f'{len(rows) - 1} samples: {shown}')
    check(all(float(latency) >= 0 for _, latency in rows[1:]), rows)


def a_round_waits_longer_than_the_interval(host, tmp):
    """Events 2.5 s apart, more than a round's least wait of 2 s: a round waits twice the
    interval, so every event arrives within one and no round times out."""
    r = demo(host, '--io-interval', '2500', '--io-events', '2')
    (raised, rhythm, ready, coalesced, timed_out), shown = summary(r)
    check(r.returncode == 0, 'expected status 0: ' + shown)
    check((raised, rhythm, ready + coalesced, timed_out) == (2, 2, 2, 0), shown)
    check('> wait h1 5000\n' in r.stdout, shown)


def options_the_demo_refuses(host, tmp):
    for args, message in [
            (['--io-flood', 'demo'], "--io-flood never ends: the demo's rhythm does"),
            (['--samples', os.path.join(tmp, 'x'), '-e', 'mounts'],
             '--samples writes the demo\'s latencies: it needs demo'),
            # A rhythm of 0 would be none, which the demo would fill in silently.
            (['--io-interval', '0', 'demo'], '--io-interval 0: an interval is at least 1 ms'),
            (['--io-events', '0', 'demo'], '--io-events 0: a rhythm raises at least 1 event'),
            (['--io-interval', '0', '--io-events', '3', '-e', 'mounts'],
             '--io-interval 0: an interval is at least 1 ms')]:
        r = subprocess.run([host, *args], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        check(r.returncode == 2 and message in r.stderr, f'{args}: {r.returncode} {r.stderr!r}')
    # A path that cannot be opened is said before the run, with its cause; one that cannot
    # be written, after it.
    for path, cause, ran in [(tmp, 'Is a directory', False),
                             (os.path.join(tmp, 'no', 'such.csv'), 'No such file or directory',
                              False),
                             ('/dev/full', 'No space left on device', True)]:
        r = demo(host, '--samples', path)
        check(r.returncode == 1 and f'--samples: cannot write {path}: {cause}\n' in r.stderr,
              f'{path}: {r.returncode} {r.stderr!r}')
        check(('> open /libusb' in r.stdout) == ran, f'{path}: {r.stdout!r}')


def a_terminal_sees_progress_on_one_line(host, tmp):
    """2,000 events a millisecond apart take more than a second: past it, the rounds show as
    one line rewritten in place, and the summary follows as without a terminal."""
    controller, terminal = pty.openpty()
    child = subprocess.Popen([host, '-q', '--io-interval', '1', '--io-events', '2000', 'demo'],
                             stdin=subprocess.DEVNULL, stdout=terminal, stderr=subprocess.PIPE)
    os.close(terminal)
    output = b''
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 1)
        if not ready:
            if child.poll() is not None:
                break
            continue
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the child closed its end
            break
        if not chunk:
            break
        output += chunk
    os.close(controller)
    status = child.wait(timeout=60)
    text = output.decode().replace('\r\n', '\n')
    shown = f'status {status}, output {text[-2000:]!r}'
    check(status == 0, shown)
    check('# the rounds go on; their progress:\n' in text, shown)
    check(re.search(r'\r\x1b\[Kround \d+: \d+ of 2000 events raised, \d+ coalesced, '
                    r'0 timed out', text), shown)
    # The rounds after the first second are not printed one by one.
    check(text.count('> wait h1 2000') < 1900, shown)
    check(SUMMARY.search(text), shown)
    check('> close h1\nclosed h1\n' in text, shown)


def ctrl_c_ends_the_run(host, tmp):
    """SIGINT during the rounds ends the demo as it ends a script run: the file is closed, the
    run says so and the exit status is 130."""
    p = subprocess.Popen([host, '-q', '--io-interval', '100', '--io-events', '1000', 'demo'],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
        while not line.startswith('ready after'):
            check(line, 'the demo ended before its first round')
            line = p.stdout.readline()
    finally:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    check(p.returncode == 130 and err == 'vfs-host: interrupted\n',
          f'status {p.returncode}, stderr {err!r}')


def main():
    host = sys.argv[1]
    cases = [every_event_is_accounted_for, a_round_waits_longer_than_the_interval,
             options_the_demo_refuses, a_terminal_sees_progress_on_one_line,
             ctrl_c_ends_the_run]
    failed = 0
    for case in cases:
        with tempfile.TemporaryDirectory() as tmp:
            try:
                case(host, tmp)
            except (Failure, subprocess.TimeoutExpired, OSError) as e:
                failed += 1
                print(f'FAILED {case.__name__}: {e}')
    print(f'{len(cases) - failed} passed, {failed} failed')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
