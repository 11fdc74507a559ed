#!/usr/bin/env python3
"""A recorded device replayed under umockdev, the way an engineer tests
without the hardware: the description of a small HID keyboard (one
interrupt IN endpoint) and a usbmon capture of one session with it, written
here, and vfs-host run under `umockdev-run --device DESCRIPTION --pcap
SYSFS=CAPTURE`. Every completion's status and bytes are checked.

Usage: recorded_device_test.py VFS_HOST [WRAPPER...]: the words of WRAPPER
(valgrind and its options, say) go before VFS_HOST. Exits 77 (skipped)
where umockdev-run is missing.

recorded_device_test.py --write-capture FILE only writes the session's
capture to FILE, for a replay by hand; --write-client-capture FILE writes
the capture README's control-file client needs (client_capture()).
"""

import os
import shutil
import subprocess
import sys
import tempfile

from usbmon_capture import Capture

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
DESCRIPTION = os.path.join(HERE, 'hid_keyboard.umockdev')
SYSFS = '/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1'

DEVICE_DESCRIPTOR = bytes.fromhex('1201000200000008341201ab000100020001')
PRODUCT = 'Tiny Keyboard'
KEY_A_PRESSED = bytes.fromhex('0000040000000000')
KEYS_RELEASED = bytes(8)


def record():
    """What usbmon sees of the session: the product string for usb-devices, again for
    usb-describe with the device's status (GET_STATUS), once more in English for usb-string,
    then the device descriptor, SET_IDLE, a key pressed and released."""
    capture = Capture(bus=1, address=2)
    name = PRODUCT.encode('utf-16-le')

    def product(language_table):
        if language_table:
            capture.control(0x80, 6, 0x0300, 0, 4, answer=bytes.fromhex('04030904'))
        capture.control(0x80, 6, 0x0302, 0x0409, 255, answer=bytes([2 + len(name), 3]) + name)

    product(True)
    product(True)
    # Remote wakeup enabled: umockdev leaves an answer of zero bytes only unwritten, and
    # libusb's buffer of the request would then reach the output uninitialised.
    capture.control(0x80, 0, 0, 0, 2, answer=bytes([2, 0]))
    product(False)
    capture.control(0x80, 6, 0x0100, 0, 18, answer=DEVICE_DESCRIPTOR)
    capture.control(0x21, 0x0a, 0, 0, b'')
    capture.interrupt_in(0x81, 8, KEY_A_PRESSED)
    capture.interrupt_in(0x81, 8, KEYS_RELEASED)
    return capture.pcapng()


COMMANDS = '; '.join([
    'usb-devices', 'open /libusb', 'usb-describe', 'usb-string 2 0x0409', 'usb-claim 0',
    'usb-control', 'usb-control 0x21 0x0a 0 0 -', 'usb-drain',
    'usb-interrupt 0x81 8', 'usb-drain',
    'usb-interrupt 0x81 8', 'usb-drain',
    # The capture has nothing more: a further report never comes.
    'usb-interrupt 0x81 8', 'usb-drain 300', 'usb-cancel t5', 'usb-drain',
    'usb-release 0', 'close h1',
])

# What usb-describe prints of the keyboard: lsusb -v's fields, the HID descriptor as bytes.
DESCRIBED = [
    'Bus 001 Device 002: ID 1234:ab01 Tiny Keyboard',
    'Device Descriptor:',
    '  bLength                18',
    '  bDescriptorType         1',
    '  bcdUSB               2.00',
    '  bDeviceClass            0 (Defined at Interface level)',
    '  bDeviceSubClass         0',
    '  bDeviceProtocol         0',
    '  bMaxPacketSize0         8',
    '  idVendor           0x1234',
    '  idProduct          0xab01',
    '  bcdDevice            1.00',
    '  iManufacturer           0',
    '  iProduct                2 Tiny Keyboard',
    '  iSerial                 0',
    '  bNumConfigurations      1',
    '  Configuration Descriptor: (active)',
    '    bLength                 9',
    '    bDescriptorType         2',
    '    wTotalLength       0x0022',
    '    bNumInterfaces          1',
    '    bConfigurationValue     1',
    '    iConfiguration          0',
    '    bmAttributes         0x80',
    '      (Bus Powered)',
    '    MaxPower            100mA',
    '    Interface Descriptor:',
    '      bLength                 9',
    '      bDescriptorType         4',
    '      bInterfaceNumber        0',
    '      bAlternateSetting       0',
    '      bNumEndpoints           1',
    '      bInterfaceClass         3 Human Interface Device',
    '      bInterfaceSubClass      1',
    '      bInterfaceProtocol      1',
    '      iInterface              0',
    '      Class-specific Descriptor: 09 21 11 01 00 01 22 34 00',
    '      Endpoint Descriptor:',
    '        bLength                 7',
    '        bDescriptorType         5',
    '        bEndpointAddress     0x81  EP 1 IN',
    '        bmAttributes            3',
    '          Transfer Type             Interrupt',
    '          Synch Type                None',
    '          Usage Type                Data',
    '        wMaxPacketSize     0x0008  1x 8 bytes',
    '        bInterval              10',
    'Device Status:     0x0002',
    '  (Bus Powered)',
    '  Remote Wakeup Enabled',
]

EXPECTED = [
    'Bus 001 Device 002: ID 1234:ab01 ' + PRODUCT,
    'OPEN_OK h1',
    *DESCRIBED,
    'string 2: "' + PRODUCT + '"',
    'claimed 0',
    'submitted t1',
    'submitted t2',
    't1 complete status=COMPLETED length=18 data=' + DEVICE_DESCRIPTOR.hex(),
    't2 complete status=COMPLETED length=0 data=',
    'drained',
    'submitted t3',
    't3 complete status=COMPLETED length=8 data=' + KEY_A_PRESSED.hex(),
    'drained',
    'submitted t4',
    't4 complete status=COMPLETED length=8 data=' + KEYS_RELEASED.hex(),
    'drained',
    'submitted t5',
    'timeout, 1 outstanding: t5',
    'cancelling t5',
    't5 complete status=CANCELLED length=0 data=',
    'drained',
    'released 0',
    'closed h1',
]


def replay(umockdev_run, wrapper, vfs_host, capture, args):
    """vfs-host with ARGS on the keyboard, its transfers answered from CAPTURE (None: no
    capture, so that every submission fails)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'hid_keyboard.pcapng')
        with open(path, 'wb') as f:
            f.write(capture or b'')
        pcap = ['--pcap', SYSFS + '=' + path] if capture is not None else []
        return subprocess.run(
            [umockdev_run, '--device', DESCRIPTION, *pcap, '--',
             *wrapper, vfs_host, '--backend', 'linux', *args],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def check_session(run):
    """The session of COMMANDS, line by line."""
    failures = []
    # The drain that timed out with t5 outstanding failed the run.
    if run.returncode != 1:
        failures.append('exit status %d, not 1' % run.returncode)
    lines = run.stdout.splitlines()
    if lines != EXPECTED:
        failures.append('output differs:\n' + '\n'.join(
            '%-70s | %s' % (got, want)
            for got, want in zip(lines + [''] * len(EXPECTED), EXPECTED + [''] * len(lines))
            if got or want))
    log = run.stderr.splitlines()
    for wanted in ('libusb: waiting until device is plugged...', 'libusb: device is plugged'):
        if wanted not in log:
            failures.append('no log line ' + repr(wanted))
    return failures


def demo_capture(answered):
    """The demo's rounds each ask for the device descriptor; the first ANSWERED are answered."""
    capture = Capture(bus=1, address=2)
    for _ in range(answered):
        capture.control(0x80, 6, 0x0100, 0, 18, answer=DEVICE_DESCRIPTOR)
    return capture.pcapng()


def check_demo(run, answered):
    """The demo's summary counts the transfers, and one that did not complete fails the run;
    only the readinesses that completed a transfer count in the latencies."""
    failures = []
    summary = '8 rounds: 8 transfers submitted, %d completed; ' % answered
    if summary not in run.stdout:
        failures.append('demo with %d answers: no %r' % (answered, summary))
    latencies = 'signal-to-ready latency over %d readinesses' % answered
    if latencies not in run.stdout:
        failures.append('demo with %d answers: no %r' % (answered, latencies))
    status = 0 if answered == 8 else 1
    if run.returncode != status:
        failures.append('demo with %d answers: exit status %d, not %d'
                        % (answered, run.returncode, status))
    told = "# not every round's transfer completed" in run.stdout
    if told != (status == 1):
        failures.append('demo with %d answers: says %s that a transfer did not complete'
                        % (answered, 'wrongly' if told else 'not'))
    if failures:
        failures.append('stdout:\n' + run.stdout)
    return failures


def check_refused_demo(run):
    """Every round's request refused: the summary says how many and why, and no latency."""
    failures = []
    for wanted in ('8 rounds: 0 transfers submitted, 0 completed; ',
                   '# 8 of 8 requests were not submitted: LIBUSB_ERROR_IO (under umockdev',
                   '# no I/O event completed a transfer'):
        if wanted not in run.stdout:
            failures.append('no %r' % wanted)
    if run.returncode != 1:
        failures.append('exit status %d, not 1' % run.returncode)
    if failures:
        failures.append('stdout:\n' + run.stdout)
    return failures


def check_leaving(run):
    """Transfers outstanding at the end are all cancelled and reaped; one past the cap is
    refused, which fails the run."""
    cap = 1024
    failures = []
    lines = run.stdout.splitlines()
    submitted = ['submitted t%d' % n for n in range(1, cap + 1)]
    if lines[:3 + cap] != ['OPEN_OK h1', 'claimed 0'] + submitted + [
            'usb-interrupt 0x81: not submitted, %d transfers are outstanding, the most there '
            'may be (usb-drain or usb-cancel first)' % cap]:
        failures.append('submissions differ:\n' + '\n'.join(lines[:4] + lines[cap:cap + 4]))
    rest = lines[3 + cap:]
    if not rest or rest[0] != 'leaving: cancelling %d outstanding: %s' % (
            cap, ' '.join('t%d' % n for n in range(1, cap + 1))):
        failures.append('no line that says what is cancelled: %r' % rest[:1])
    ended = {}
    for line in rest[1:]:
        words = line.split()
        if len(words) > 2 and words[1] == 'complete':
            ended[words[0]] = words[2]
        else:
            failures.append('unexpected line %r' % line)
    # The capture begins with control requests, none of which comes: no report is answered.
    want = {'t%d' % n: 'status=CANCELLED' for n in range(1, cap + 1)}
    if ended != want:
        failures.append('%d of %d transfers ended as they should' % (
            sum(ended.get(t) == s for t, s in want.items()), cap))
    if run.returncode != 1:
        failures.append('exit status %d, not 1' % run.returncode)
    if 'did not end' in run.stderr + run.stdout:
        failures.append('transfers were left:\n' + run.stderr)
    return failures


def client_capture():
    """One key report and nothing before it: the client of the mount's control file submits
    only the interrupt transfer, and a capture replays in its recorded order across endpoints,
    so behind the session's control requests its transfer would never be answered."""
    capture = Capture(bus=1, address=2)
    capture.interrupt_in(0x81, 8, KEY_A_PRESSED)
    return capture.pcapng()


def main():
    writers = {'--write-capture': record, '--write-client-capture': client_capture}
    if sys.argv[1] in writers:
        with open(sys.argv[2], 'wb') as f:
            f.write(writers[sys.argv[1]]())
        return 0
    vfs_host, wrapper = sys.argv[1], sys.argv[2:]
    umockdev_run = shutil.which('umockdev-run')
    if not umockdev_run:
        print('skipped: umockdev-run is not installed (Debian package umockdev)')
        return SKIPPED
    runs = [(check_session(replay(umockdev_run, wrapper, vfs_host, record(), ['-e', COMMANDS])),
             'session')]
    leaving = '; '.join(['open /libusb', 'usb-claim 0'] + ['usb-interrupt 0x81 8'] * 1025)
    runs.append((check_leaving(replay(umockdev_run, wrapper, vfs_host, record(),
                                      ['-q', '-e', leaving])), 'leaving'))
    # The keyboard's own capture answers one descriptor request of the demo's eight.
    for answered, capture in ((1, record()), (8, demo_capture(8))):
        run = replay(umockdev_run, wrapper, vfs_host, capture, ['-q', 'demo'])
        runs.append((check_demo(run, answered), 'demo'))
    # Without a capture every submission fails: the summary names why.
    refused = replay(umockdev_run, wrapper, vfs_host, None, ['-q', 'demo'])
    runs.append((check_refused_demo(refused), 'demo without a capture'))
    failed = [(failures, name) for failures, name in runs if failures]
    for failures, name in failed:
        print(name + ':\n' + '\n'.join(failures))
    print('%d passed, %d failed' % (len(runs) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
