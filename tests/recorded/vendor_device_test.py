#!/usr/bin/env python3
"""A second recorded device beside the keyboard, replayed under umockdev: a vendor-specific
device with bulk IN and OUT endpoints and a second alternate setting, whose capture, written
here, holds OUT data, IN data, a STALL and nothing for a last request. Checks OUT data, the
STALL and clear-halt, a timeout of a transfer's own, the description of both settings, and
the checks of endpoints and data forms.

Usage: vendor_device_test.py VFS_HOST [WRAPPER...]. Exits 77 (skipped) where umockdev-run is
missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from usbmon_capture import Capture

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
DESCRIPTION = os.path.join(HERE, 'vendor_bulk.umockdev')
SYSFS = '/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2'
EPIPE = 32


def record():
    """The device's status for usb-describe (self powered), five bytes out, two in, a STALL,
    two in after the halt is cleared; no more."""
    capture = Capture(bus=1, address=3)
    capture.control(0x80, 0, 0, 0, 2, answer=bytes.fromhex('0100'))
    capture.bulk_out(0x02, bytes.fromhex('0102030405'))
    capture.bulk_in(0x81, 64, bytes.fromhex('cafe'))
    capture.bulk_in(0x81, 64, status=-EPIPE)
    capture.bulk_in(0x81, 64, bytes.fromhex('beef'))
    return capture.pcapng()


SESSION = '; '.join([
    'open /libusb', 'usb-describe', 'usb-claim 0',
    'usb-bulk 0x02 hex:0102030405', 'usb-drain',
    'usb-bulk 0x81 64', 'usb-drain',
    'usb-bulk 0x81 64', 'usb-drain',
    'usb-clear-halt 0x81', 'usb-bulk 0x81 64', 'usb-drain',
    # The capture has nothing more: the transfer's own timeout ends it.
    'usb-bulk 0x81 64 timeout=200', 'usb-drain',
    'usb-altsetting 0 1', 'usb-release 0', 'close h1',
])

# After the description: the STALL, the halt cleared, the timeout; the replay cannot choose an
# alternate setting (it emulates no SETINTERFACE request), and says so as the library does.
AFTER_DESCRIPTION = [
    'claimed 0',
    'submitted t1', 't1 complete status=COMPLETED length=5 data=', 'drained',
    'submitted t2', 't2 complete status=COMPLETED length=2 data=cafe', 'drained',
    'submitted t3', 't3 complete status=STALL length=0 data=', 'drained',
    'cleared halt 0x81',
    'submitted t4', 't4 complete status=COMPLETED length=2 data=beef', 'drained',
    'submitted t5', 't5 complete status=TIMED_OUT length=0 data=', 'drained',
    'usb-altsetting 0 1: LIBUSB_ERROR_OTHER',
    'released 0', 'closed h1',
]

# Lines of the description: both settings, each with its endpoints.
DESCRIBED = [
    'Bus 001 Device 003: ID 1234:b001',
    '  bDeviceClass          255 Vendor Specific Class',
    '      bAlternateSetting       0',
    '        bEndpointAddress     0x81  EP 1 IN',
    '          Transfer Type             Bulk',
    '        bEndpointAddress     0x02  EP 2 OUT',
    '      bAlternateSetting       1',
    '        bEndpointAddress     0x83  EP 3 IN',
    '        wMaxPacketSize     0x0200  1x 512 bytes',
    'Device Status:     0x0001',
    '  Self Powered',
]

THERE = ('the endpoints there are: 0x81 bulk IN (interface 0 setting 0), '
         '0x02 bulk OUT (interface 0 setting 0)')

# Commands refused before anything is sent, each ending the run with status 2.
REFUSED = [
    ('usb-bulk 0x83 8',
     "usb-bulk 0x83: no claimed interface's active setting has endpoint 0x83; " + THERE),
    ('usb-interrupt 0x81 8', 'usb-interrupt 0x81: endpoint 0x81 is bulk, not interrupt; ' + THERE),
    ('usb-bulk 0x02 64', "EP 0x02 is OUT: it sends DATA, written hex: and pairs of hex digits "
                         "(hex:0102), or - for none, not '64'"),
    ('usb-bulk 0x81 hex:00', "EP 0x81 is IN: it reads a LENGTH (decimal or 0x...), not 'hex:00'"),
]


def replay(umockdev_run, wrapper, vfs_host, commands):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'vendor_bulk.pcapng')
        with open(path, 'wb') as f:
            f.write(record())
        return subprocess.run(
            [umockdev_run, '--device', DESCRIPTION, '--pcap', SYSFS + '=' + path, '--',
             *wrapper, vfs_host, '--backend', 'linux', '-q', '-e', commands],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def main():
    vfs_host, wrapper = sys.argv[1], sys.argv[2:]
    umockdev_run = shutil.which('umockdev-run')
    if not umockdev_run:
        print('skipped: umockdev-run is not installed (Debian package umockdev)')
        return SKIPPED
    failures = []
    run = replay(umockdev_run, wrapper, vfs_host, SESSION)
    lines = run.stdout.splitlines()
    # A STALL, a timeout and a refused request are failures of the run.
    if run.returncode != 1:
        failures.append('session: exit status %d, not 1' % run.returncode)
    if lines[:1] != ['OPEN_OK h1'] or lines[-len(AFTER_DESCRIPTION):] != AFTER_DESCRIPTION:
        failures.append('session: output differs:\n' + run.stdout)
    missing = [line for line in DESCRIBED if line not in lines]
    if missing:
        failures.append('session: the description lacks %r:\n%s' % (missing, run.stdout))
    for command, message in REFUSED:
        refused = replay(umockdev_run, wrapper, vfs_host, 'open /libusb; usb-claim 0; ' + command)
        if refused.returncode != 2 or message not in refused.stderr:
            failures.append('%s: status %d, stderr %r' % (command, refused.returncode,
                                                          refused.stderr))
        if 'submitted' in refused.stdout:
            failures.append('%s: submitted all the same:\n%s' % (command, refused.stdout))
    if failures:
        print('\n'.join(failures))
        return 1
    print('%d passed, 0 failed' % (1 + len(REFUSED)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
