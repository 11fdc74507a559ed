#!/usr/bin/env python3
"""Writes through vfs-host's mount, by ordinary clients, to a plug-in that takes them.

Usage: writes_test.py VFS_HOST PLUGIN_DIR CASE. PLUGIN_DIR holds vfs_two_files.lib.so (motd,
read only, and scratch, writable up to 4 KiB) and vfs_write_overcount.lib.so. Exits 77 (skipped)
when /dev/fuse cannot be opened, 1 on a failure, 0 on success.
"""

import errno
import os
import select
import subprocess
import sys

from mount_test import Mounted, check, os_error, run_case

TWO_FILES = '<vfs><two_files/></vfs>'


def sh(command, cwd):
    """Runs a shell command line in `cwd`; its status and what it printed to standard error."""
    r = subprocess.run(['sh', '-c', command], cwd=cwd, capture_output=True, text=True,
                       timeout=60)
    return r.returncode, r.stderr


def content(path):
    with open(path, 'rb') as f:
        return f.read()


def case_shell(vfs_host, plugin_dir):
    """The shell's redirections: an append stores and succeeds, a truncating write leaves only
    what it wrote, and an append to the read-only file is refused when it opens."""
    with Mounted(vfs_host, '--plugin-dir', plugin_dir, '--config-text', TWO_FILES) as m:
        scratch = m.path('scratch')
        for command, expected in (('printf abc > scratch', b'abc'),
                                  ('echo hi >> scratch', b'abchi\n'),
                                  ('printf abcdefgh >> scratch', b'abchi\nabcdefgh'),
                                  ('printf XY > scratch', b'XY')):
            status, err = sh(command, m.dir)
            check(status == 0 and err == '', '%s: status %d, %r' % (command, status, err))
            check(content(scratch) == expected, '%s: scratch holds %r' % (command,
                                                                          content(scratch)))
        status, err = sh('echo x >> motd', m.dir)
        check(status != 0 and os.strerror(errno.EACCES) in err, 'echo x >> motd: %d, %r' %
              (status, err))
        got = os_error(lambda: os.open(m.path('motd'), os.O_WRONLY | os.O_APPEND))
        check(got == errno.EACCES, 'open of motd for writing: errno %s' % got)
        check(content(m.path('motd')) == b'hello\n', 'motd holds %r' % content(m.path('motd')))
        check(m.stop() == 0 and m.stderr().count('\n') == 1 and 'serving' in m.stderr(),
              'vfs-host: %s %r' % (m.status, m.stderr()))


def case_lengths(vfs_host, plugin_dir):
    """truncate(1) and ftruncate set the length; beyond what the file system holds is ENOSPC,
    and the read-only file refuses the open a truncation by path makes (EACCES)."""
    with Mounted(vfs_host, '--plugin-dir', plugin_dir, '--config-text', TWO_FILES) as m:
        scratch = m.path('scratch')
        with open(scratch, 'wb') as f:
            f.write(b'abcdef')
        for argv, expected in ((['truncate', '-s', '0', scratch], b''),
                               (['truncate', '-s', '4', scratch], b'\0\0\0\0')):
            r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
            check(r.returncode == 0, '%s: %r' % (argv, r.stderr))
            check(content(scratch) == expected and os.stat(scratch).st_size == len(expected),
                  '%s: scratch holds %r' % (argv, content(scratch)))
        fd = os.open(scratch, os.O_RDWR)
        try:
            os.ftruncate(fd, 2)
            check(os.fstat(fd).st_size == 2, 'ftruncate to 2: size %d' % os.fstat(fd).st_size)
            got = os_error(lambda: os.ftruncate(fd, 5000))
            check(got == errno.ENOSPC, 'ftruncate beyond 4 KiB: errno %s' % got)
            os.fsync(fd)
        finally:
            os.close(fd)
        got = os_error(lambda: os.truncate(m.path('motd'), 0))
        check(got == errno.EACCES, 'truncate of motd: errno %s' % got)


def case_times(vfs_host, plugin_dir):
    """touch sets the writable file's time; the read-only one keeps its own (EPERM)."""
    with Mounted(vfs_host, '--plugin-dir', plugin_dir, '--config-text', TWO_FILES) as m:
        os.utime(m.path('scratch'), (0, 1700000000))
        check(os.stat(m.path('scratch')).st_mtime == 1700000000,
              'mtime %s' % os.stat(m.path('scratch')).st_mtime)
        r = subprocess.run(['touch', m.path('scratch')], capture_output=True, text=True)
        check(r.returncode == 0 and os.stat(m.path('scratch')).st_mtime > 1700000000, r.stderr)
        got = os_error(lambda: os.utime(m.path('motd'), (0, 5)))
        check(got == errno.EPERM, 'utime of motd: errno %s' % got)
        check(os.stat(m.path('motd')).st_mtime == 0, 'motd changed its time')


def case_poll_out(vfs_host, plugin_dir):
    """A poll reports POLLOUT while the plug-in's handle is write-ready."""
    with Mounted(vfs_host, '--plugin-dir', plugin_dir, '--config-text', TWO_FILES) as m:
        for name, flags, writable in (('scratch', os.O_RDWR, True), ('motd', os.O_RDONLY, False)):
            fd = os.open(m.path(name), flags)
            try:
                p = select.poll()
                p.register(fd, select.POLLIN | select.POLLOUT)
                events = dict(p.poll(10000)).get(fd, 0)
            finally:
                os.close(fd)
            check(bool(events & select.POLLOUT) == writable and events & select.POLLIN,
                  '%s: events %#x' % (name, events))


def case_overcount(vfs_host, plugin_dir):
    """A write the plug-in counts beyond the bytes it was given fails with EIO, logged."""
    with Mounted(vfs_host, '--plugin-dir', plugin_dir, '--config-text',
                 '<vfs><write_overcount/></vfs>') as m:
        fd = os.open(m.path('file'), os.O_WRONLY)
        try:
            got = os_error(lambda: os.write(fd, b'abc'))
        finally:
            os.close(fd)
        check(got == errno.EIO, 'write: errno %s' % got)
        check('vfs-host: write: fs0 /file: the plug-in counts 4 bytes of 3 written\n'
              in m.stderr(), m.stderr())


CASES = {name[len('case_'):]: f for name, f in globals().items() if name.startswith('case_')}


def main():
    vfs_host, plugin_dir, case = sys.argv[1:4]
    return run_case(CASES[case], vfs_host, plugin_dir)


if __name__ == '__main__':
    sys.exit(main())
