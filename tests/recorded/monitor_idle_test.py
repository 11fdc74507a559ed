#!/usr/bin/env python3
"""The monitor over an idle replay: the recorded keyboard under umockdev-run, whose emulated
device node polls writable for ever, with nothing submitted. Idle means near no processor:
the share of a processor vfs-host takes over a second of it is measured from its CPU time
(/proc/PID/stat) and must stay below a generous bound, which only a busy loop passes.

Usage: monitor_idle_test.py VFS_HOST. Exits 77 (skipped) where umockdev-run is missing.
"""

import os
import shutil
import subprocess
import sys
import time

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
DESCRIPTION = os.path.join(HERE, 'hid_keyboard.umockdev')
# A busy loop takes most of a processor; an idle monitor next to none, also on a loaded machine.
MOST_SHARE = 0.2


def child_of(pid):
    """The process umockdev-run started."""
    for task in os.listdir('/proc/%d/task' % pid):
        with open('/proc/%d/task/%s/children' % (pid, task)) as f:
            children = f.read().split()
        if children:
            return int(children[0])
    raise AssertionError('umockdev-run has no child')


def cpu_seconds(pid):
    """User and system time of `pid` so far."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def main():
    vfs_host = sys.argv[1]
    umockdev_run = shutil.which('umockdev-run')
    if not umockdev_run:
        print('skipped: umockdev-run is not installed (Debian package umockdev)')
        return SKIPPED
    monitor = subprocess.Popen(
        [umockdev_run, '--device', DESCRIPTION, '--', vfs_host, '--backend', 'linux', '-q',
         'monitor'], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        opened = monitor.stdout.readline()
        if 'opened /libusb' not in opened:
            print('the monitor did not open the file: %r' % opened)
            return 1
        host = child_of(monitor.pid)
        before, start = cpu_seconds(host), time.monotonic()
        time.sleep(1)
        share = (cpu_seconds(host) - before) / (time.monotonic() - start)
    finally:
        monitor.terminate()
        rest = monitor.communicate(timeout=60)[0]
    if share >= MOST_SHARE:
        print('the idle monitor took %.0f%% of a processor; it printed:\n%s'
              % (100 * share, rest[-500:]))
        return 1
    if monitor.returncode != 0:
        print('the monitor ended with status %d' % monitor.returncode)
        return 1
    print('the idle monitor took %.1f%% of a processor' % (100 * share))
    return 0


if __name__ == '__main__':
    sys.exit(main())
