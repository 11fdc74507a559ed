#!/usr/bin/env python3
"""vfs-host check on sound plug-ins and on plug-ins with one fault each.

Usage: check_test.py VFS_HOST PLUGIN_DIR [SANITIZER]
PLUGIN_DIR holds the plug-ins built beside this test: the example's counter, a
plain one, the faulty ones and the hostile ones; SANITIZER names the build's
sanitizer, if any. Each run works in a private temporary folder,
where check writes its report and reproductions.
"""

import errno
import os
import re
import resource
import shlex
import signal
import subprocess
import sys
import tempfile
import time

CHECKS = ['consistency', 'handles', 'writes', 'fault-sweep']

# A plug-in with one fault: the check that must find it, a part of the failure's text, and what
# the reproduction's run must print (standard output and error together).
FAULTY = [
    ('leaky_create', 'fault-sweep', 'with allocation 2 of create failing with Orbeln::Out_of_ram, '
     'the run leaves 16 bytes more, 1 block more',
     r'creating a file system failed: exception Orbeln::Out_of_ram\n'
     r'.*the heap still holds 16 bytes in 1 blocks'),
    ('dirent_overrun', 'consistency',
     'a read of record 0 of "/" into 144 bytes writes byte 144, past the record\'s 144',
     r'READ_OK count=144 fileno=h1 type=3 rwx=r-- name="file" past_count=written'),
    ('stat_missing_ok', 'consistency',
     'stat "/~no-such-entry~" answers STAT_OK, but the listing of "/" shows no such entry',
     r'DATA_FILE r-- file\nSTAT_OK '),
    ('leaf_missing', 'consistency', 'leaf_path "/~no-such-entry~" answers a path, but stat finds '
     'no node', r'STAT_ERR_NO_ENTRY device=fs0\nleaf_path=same'),
    ('close_keeps_capability', 'handles',
     'open "/file" RDONLY, close leaves 1 capability more',
     r'OPEN_OK h1\nclosed h1\n.*the run leaves 1 capability more'),
    ('sync_outside_enumeration', 'handles',
     'open "/file" RDWR, sync answers 9, no value of Sync_result', r'OPEN_OK h1\n9\n'),
    ('no_handle', 'consistency', 'opendir "/" answers OPENDIR_OK and leaves the out handle',
     r'OPENDIR_OK handle=untouched\n'),
    ('truncate_unseen', 'writes', 'truncation of "/file" answers FTRUNCATE_OK, then stat answers '
     'STAT_OK with size 0, not size 3', r'OPEN_OK h1\nFTRUNCATE_OK\nSTAT_OK type=DATA_FILE rwx=rw- size=0'),
    ('write_overcount', 'handles', 'open "/file" RDONLY, write answers WRITE_OK and counts 1 of 0 '
     'bytes', r'OPEN_OK h1\nWRITE_OK count=1\n'),
]


# A plug-in that turns on the process checking it (tests/check/hostile): the options of its run,
# the check that must fail and how the failure must read (a regular expression), and the signal
# its reproduction ends with. A crash (True) may read otherwise in a sanitizer build, whose
# runtime handles the fault or the exit itself.
CAUSE_ANY = (r'(the process was killed by SIG[A-Z]+ \(.*\)|the process ended with exit status '
             r'\d+ \(an exit or _exit in the plug-in\)|the plug-in started a process .*)')
HOSTILE = [
    # exit runs a sanitizer's leak check, whose helper process check refuses.
    ('exit_read', [], 'handles', r'open "/file" RDONLY, seek to 4096, read 256: the process ended '
     r'with exit status 0 \(an exit or _exit in the plug-in\)', None, True),
    ('exit_destroy', [], 'consistency', r'destroy of the file system: the process ended with exit '
     r'status 0 \(an exit or _exit in the plug-in\)', None, False),
    ('loop_read', ['--time-limit', '1'], 'handles', r'open "/file" RDONLY, seek to 4096, read 256: '
     r'no answer within 1 s \(the time limit\): the process was killed', None, False),
    ('pause_stat', [], 'consistency', r'the calls on "": no answer within 10 s \(the time limit\): '
     r'the process was killed', None, False),
    ('stop_create', ['--time-limit', '1'], 'consistency', r'outside its cases \(by create, or a '
     r'listing\): no answer within 1 s \(the time limit\): the process was killed', None, False),
    ('pause_destroy', ['--time-limit', '2'], 'handles', r'destroy of the file system: no answer '
     r'within 2 s \(the time limit\): the process was killed', None, False),
    ('segv_read', [], 'handles', r'open "/file" RDONLY, seek to 4096, read 256: the process was '
     r'killed by SIGSEGV \(Segmentation fault\)', signal.SIGSEGV, True),
    ('abort_open', [], 'consistency', r'the calls on "": the process was killed by SIGABRT '
     r'\(Aborted\)', signal.SIGABRT, False),
    ('recursion_stat', [], 'consistency', r'the calls on "": the process was killed by SIGSEGV '
     r'\(Segmentation fault\)', None, True),
    # Where the bytes land decides what breaks: some check's case, by some signal.
    ('overrun_stat', [], None, r'.*: the process was killed by SIG(SEGV|ABRT) .*', None, True),
    ('fork_read', [], 'handles', r'open "/file" RDONLY, seek to 4096, read 256: the plug-in started '
     r'a process \(fork, vfork or clone\), which check refuses: the process was killed', None,
     False),
    ('fork_open', [], 'consistency', r'the calls on "": the plug-in started a process \(fork, vfork '
     r'or clone\), which check refuses: the process was killed', None, False),
    ('alloc_read', [], 'handles', r'open "/file" RDONLY, read 256 throws Orbeln::Out_of_ram', None,
     False),
]

# The longest a hostile run may take before the test ends it: a hang guard, not a measure.
HOSTILE_TIMEOUT = 200


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# Plug-ins that leak on purpose: the check and vfs-host report the leak themselves, and a
# sanitizer build's leak report at the exit would only end the run with another status.
LEAKING = {'leaky_create'}


def run(argv, cwd, leaks=False):
    env = os.environ
    if leaks:
        env = dict(env, ASAN_OPTIONS=':'.join(filter(None, [env.get('ASAN_OPTIONS'),
                                                              'detect_leaks=0'])))
    r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=120, env=env)
    return r.returncode, r.stdout, r.stderr


def session_processes(session):
    """The processes of the session `session` now."""
    pids = []
    for entry in os.listdir('/proc'):
        try:
            with open('/proc/%s/stat' % entry) as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == session:
            pids.append(int(entry))
    return pids


def contained(argv, cwd, timeout):
    """Runs argv in a session of its own and ends whatever of it is left: the status, its output
    and error, and how many processes of the session outlived it (all killed since)."""
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
    left = session_processes(p.pid)
    for _ in range(100):
        pids = session_processes(p.pid)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    return p.returncode, out, err, len(left)


def hostile(host, plugin_dir, plugin, options, check_name, what, shown, crash, sanitized, cwd):
    """The check survives a plug-in that turns on it: status 1, the case named with its cause,
    its reproduction written, one report, and nothing of the check left running."""
    argv = [host, '--plugin-dir', plugin_dir, 'check', *options, 'hostile_' + plugin]
    status, out, err, left = contained(argv, cwd, HOSTILE_TIMEOUT)
    check(status == 1, '%s: status %d\n%s%s' % (plugin, status, out, err))
    check(left == 0, '%s: %d processes left running' % (plugin, left))
    check(out.count('vfs-host check: ') == 1, '%s: more than one report\n%s' % (plugin, out))
    report = os.path.join(cwd, 'vfs-host-check', 'report.txt')
    check(open(report).read() in out, 'the report is what was printed')
    if crash and sanitized:
        what = what.rsplit(': the process', 1)[0] + ': ' + CAUSE_ANY
    failed = re.findall(r'^FAILED (\S+): (.*)\n  reproduction: (.*)$', out, re.M)
    found = [(name, script) for name, text, script in failed
             if name == (check_name or name) and re.fullmatch(what, text)]
    check(found, '%s: no failure of %s: %s\n%s%s' % (plugin, check_name, what, out, err))
    name, script = found[0]
    check(table(out)[name][1] > 0, out)
    lines = open(script).read().splitlines()
    check(lines[0].startswith('# vfs-host check: %s of fs0 hostile_%s: ' % (name, plugin)) and
          lines[1].startswith('# run: '), lines)
    if shown and not sanitized:
        # The reproduction ends the same way: vfs-host runs the plug-in without a check around it.
        status, out, err, left = contained(shlex.split(lines[1][len('# run: '):]), '/', 60)
        check(status == -shown and left == 0, '%s: the reproduction ended with %d\n%s%s' %
              (plugin, status, out, err))


def ram_quota(host, plugin_dir, cwd):
    """--ram-quota sets the quota of the plug-in's heap: with none, create fails."""
    status, out, err = run([host, '--plugin-dir', plugin_dir, '--config-text',
                            '<vfs><plain/></vfs>', 'check', '--ram-quota', '0'], cwd)
    check(status == 1 and 'FAILED consistency: the check ended: Orbeln::Out_of_ram was thrown '
          'outside its cases (by create, or a listing)' in out, out + err)
    for option, value, message in (('--time-limit', '0', '--time-limit is at least 1'),
                                   ('--time-limit', 'x', '--time-limit must be a whole number'),
                                   ('--ram-quota', '-1', '--ram-quota must be a whole number')):
        status, out, err = run([host, 'check', option, value], cwd)
        check(status == 2 and message in err, out + err)
    status, out, err = run([host, '--ram-quota', '8', '-e', 'mounts'], cwd)
    check(status == 2 and 'options of the check mode' in err, out + err)


def table(out):
    """The rows of the summary table: check name -> (cases, failures)."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r'  (\S+) +(\d+) +(\d+)', line)
        if m and m.group(1) in CHECKS:
            rows[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return rows


def passes(host, args, cwd, empty=()):
    """A check that passes: status 0, every check tried cases (but those in `empty`, which have
    nothing to try on the file system) and found no failure."""
    status, out, err = run([host, *args, 'check'], cwd)
    check(status == 0 and err == '', '%s: status %d\n%s%s' % (args, status, out, err))
    rows = table(out)
    check(sorted(rows) == sorted(CHECKS), 'rows: %s\n%s' % (rows, out))
    for name, (cases, failures) in rows.items():
        check((cases > 0 or name in empty) and failures == 0, '%s: %s\n%s' % (args, name, out))
    check('all %d cases passed' % sum(c for c, _ in rows.values()) in out, out)
    report = os.path.join(cwd, 'vfs-host-check', 'report.txt')
    check(open(report).read() in out, 'the report is what was printed')
    return rows


def finds(host, plugin_dir, plugin, check_name, what, shown, cwd):
    """The check fails on the plug-in, names the check, and the reproduction shows the fault."""
    leaks = plugin in LEAKING
    status, out, err = run([host, '--plugin-dir', plugin_dir, 'check', plugin], cwd, leaks)
    check(status == 1, '%s: status %d\n%s%s' % (plugin, status, out, err))
    failed = re.findall(r'^FAILED (\S+): (.*)\n  reproduction: (.*)$', out, re.M)
    found = [script for name, text, script in failed if name == check_name and text == what]
    check(found, '%s: no failure of %s: %s\n%s' % (plugin, check_name, what, out))
    check(table(out)[check_name][1] > 0, out)
    script = found[0]
    check(os.path.dirname(script) == os.path.join(cwd, 'vfs-host-check'), script)
    lines = open(script).read().splitlines()
    check(lines[0] == '# vfs-host check: %s of fs0 %s: %s' % (check_name, plugin, what), lines)
    check(lines[1].startswith('# run: '), lines)
    argv = shlex.split(lines[1][len('# run: '):])
    check(argv[0] == host and argv[-1] == script, argv)
    # Run from elsewhere, as the script says: the fault shows.
    status, out, err = run(argv, '/', leaks)
    check(re.search(shown, out + err, re.S), '%s: the reproduction printed\n%s%s' %
          (plugin, out, err))


def main():
    host, plugin_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sanitized = len(sys.argv) > 3 and sys.argv[3] != ''
    failures = 0
    cases = [('libusb', lambda cwd: passes(host, [], cwd)),
             ('counter', lambda cwd: passes(host, ['--plugin-dir', plugin_dir, '--config-text',
                                                   '<vfs><counter/></vfs>'], cwd)),
             ('plain', lambda cwd: passes(host, ['--plugin-dir', plugin_dir, '--config-text',
                                                 '<vfs><plain/></vfs>'], cwd)),
             ('two files', lambda cwd: passes(host, ['--plugin-dir', plugin_dir, '--config-text',
                                                     '<vfs><two_files/></vfs>'], cwd)),
             ('ram', lambda cwd: passes(host, ['--plugin-dir', plugin_dir, '--config-text',
                                               '<vfs><ram/></vfs>'], cwd, empty=('handles',)))]
    cases += [(f[0], lambda cwd, f=f: finds(host, plugin_dir, *f, cwd)) for f in FAULTY]
    cases += [('hostile ' + h[0], lambda cwd, h=h: hostile(host, plugin_dir, *h, sanitized, cwd))
              for h in HOSTILE]
    cases += [('ram quota', lambda cwd: ram_quota(host, plugin_dir, cwd))]
    cases += [('list and only', lambda cwd: list_and_only(host, plugin_dir, cwd)),
              ('ls past the record', lambda cwd: ls_past_the_record(host, plugin_dir, cwd)),
              ('monitor past the record',
               lambda cwd: monitor_past_the_record(host, plugin_dir, cwd)),
              ('report not written', lambda cwd: report_not_written(host, cwd)),
              ('ls without a handle', lambda cwd: ls_without_a_handle(host, plugin_dir, cwd)),
              ('mount past the record',
               lambda cwd: mount_past_the_record(host, plugin_dir, cwd)),
              ('mount without a handle',
               lambda cwd: mount_without_a_handle(host, plugin_dir, cwd)),
              ('ctrl-c', lambda cwd: ctrl_c_ends_the_check(host, plugin_dir, cwd))]
    for name, case in cases:
        with tempfile.TemporaryDirectory(prefix='vfs-check.') as cwd:
            try:
                case(os.path.realpath(cwd))
                print('ok: ' + name)
            except Failure as e:
                print('FAILED: %s: %s' % (name, e))
                failures += 1
    print('%d passed, %d failed' % (len(cases) - failures, failures))
    return 1 if failures else 0


def ctrl_c_ends_the_check(host, plugin_dir, cwd):
    """SIGINT while a check's child runs (here in a loop in read) ends the run as it ends a
    script run: the run says so, exits 130, and leaves no process of its session behind."""
    p = subprocess.Popen([host, '--plugin-dir', plugin_dir, '--config-text',
                          '<vfs><hostile_loop_read/></vfs>', 'check'], cwd=cwd,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60  # a hang guard
        while session_processes(p.pid) == [p.pid]:
            check(time.monotonic() < deadline, 'no check child started')
            time.sleep(0.01)
    finally:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    check((p.returncode, out, err) == (130, '', 'vfs-host: interrupted\n'),
          'status %d\n%s%s' % (p.returncode, out, err))
    check(session_processes(p.pid) == [], 'left: %s' % session_processes(p.pid))


def ls_past_the_record(host, plugin_dir, cwd):
    """vfs-host's own listing of a plug-in that writes past each record lists it, unharmed (a
    sanitizer build sees the byte written)."""
    status, out, err = run([host, '--plugin-dir', plugin_dir, '--config-text',
                            '<vfs><dirent_overrun/></vfs>', '-e', 'ls /'], cwd)
    check(status == 0 and out == 'DATA_FILE r-- file\n' and err == '', out + err)


def monitor_past_the_record(host, plugin_dir, cwd):
    """The monitor finds the file of a plug-in that writes past each record, unharmed (a
    sanitizer build sees the byte written), and stops at SIGINT."""
    monitor = subprocess.Popen([host, '--plugin-dir', plugin_dir, '--config-text',
                                '<vfs><dirent_overrun/></vfs>', 'monitor'],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        first = monitor.stdout.readline()
    finally:
        monitor.send_signal(signal.SIGINT)
        out, err = monitor.communicate(timeout=60)
    check(re.match(r'\[\d+\.\d{6}\] opened /file until ', first), first + out + err)
    check(monitor.returncode == 0 and err == '', 'status %d\n%s%s' % (monitor.returncode, out, err))


def report_not_written(host, cwd):
    """A report that cannot be written whole fails the run, instead of passing with a report
    cut short."""
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
    r = subprocess.run([host, 'check'], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=120, preexec_fn=small_files)
    check(r.returncode == 1 and 'vfs-host check: all ' in r.stdout and 'report: ' not in r.stdout
          and r.stderr == 'vfs-host: cannot write vfs-host-check/report.txt\n',
          'status %d\n%s%s' % (r.returncode, r.stdout, r.stderr))


def ls_without_a_handle(host, plugin_dir, cwd):
    """vfs-host's listing of a plug-in whose opendir answers OPENDIR_OK but hands out no handle
    says so, instead of reading through the handle it never had, and the run goes on."""
    status, out, err = run([host, '--plugin-dir', plugin_dir, '--config-text',
                            '<vfs><no_handle/></vfs>', '-e', 'ls /; stat /file'], cwd)
    check(status == 0 and out.startswith('OPENDIR_OK handle=untouched\nSTAT_OK type=DATA_FILE')
          and err == '', 'status %d\n%s%s' % (status, out, err))


def serve_mount(host, plugin_dir, plugin, cwd, use):
    """Mounts the plug-in `plugin` alone at a folder of `cwd`, calls `use` with the folder once
    the mount is up, then stops vfs-host, which must exit 0 without an error."""
    point = os.path.join(cwd, 'm')
    os.mkdir(point)
    server = subprocess.Popen([host, '--plugin-dir', plugin_dir, '--config-text',
                               '<vfs><%s/></vfs>' % plugin, 'mount', point],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(600):
            if server.poll() is not None or os.path.ismount(point):
                break
            time.sleep(0.05)
        check(server.poll() is None and os.path.ismount(point), 'the mount did not come up')
        use(point)
    finally:
        server.terminate()
        out, err = server.communicate(timeout=60)
        # A server that died leaves a dead mount behind: clear it so the folder can go.
        if server.returncode != 0:
            subprocess.run(['umount', '-l', point], stderr=subprocess.DEVNULL, check=False)
    check(server.returncode == 0 and 'ERROR' not in err, 'status %d\n%s%s' %
          (server.returncode, out, err))


def errno_of(operation):
    """The errno `operation` fails with; None when it succeeds."""
    try:
        operation()
    except OSError as e:
        return e.errno
    return None


def mount_past_the_record(host, plugin_dir, cwd):
    """The mount lists a plug-in that writes past each record, unharmed (a sanitizer build
    sees the byte written)."""
    def use(point):
        names = sorted(os.listdir(point))
        check(names == ['.control', 'file'], names)
    serve_mount(host, plugin_dir, 'dirent_overrun', cwd, use)


def mount_without_a_handle(host, plugin_dir, cwd):
    """The mount of a plug-in whose opendir and open answer success but hand out no handle
    starts, answers the listing and the open with EIO and serves on."""
    def use(point):
        error = errno_of(lambda: os.listdir(point))
        check(error == errno.EIO, 'the listing: %s' % error)
        path = os.path.join(point, 'file')
        error = errno_of(lambda: os.close(os.open(path, os.O_RDONLY)))
        check(error == errno.EIO, 'the open: %s' % error)
        check(os.stat(path).st_size >= 0, 'the mount after the open')
    serve_mount(host, plugin_dir, 'no_handle', cwd, use)


def list_and_only(host, plugin_dir, cwd):
    """--list names the checks; --only runs one; a second run replaces the first's scripts."""
    status, out, err = run([host, 'check', '--list'], cwd)
    check(status == 0 and [l.split()[0] for l in out.splitlines() if l[:1].isalpha()] == CHECKS,
          out + err)
    status, out, err = run([host, '--plugin-dir', plugin_dir, 'check', '--only', 'handles',
                            'sync_outside_enumeration'], cwd)
    check(status == 1 and sorted(table(out)) == ['handles'], out + err)
    check(len(os.listdir(os.path.join(cwd, 'vfs-host-check'))) == 4, os.listdir(cwd))
    status, out, err = run([host, '--plugin-dir', plugin_dir, 'check', '--only', 'consistency',
                            'sync_outside_enumeration'], cwd)
    check(status == 0 and sorted(table(out)) == ['consistency'], out + err)
    check(os.listdir(os.path.join(cwd, 'vfs-host-check')) == ['report.txt'],
          os.listdir(os.path.join(cwd, 'vfs-host-check')))
    status, out, err = run([host, 'check', '--only', 'nothing'], cwd)
    check(status == 2 and "no check called 'nothing'" in err, out + err)
    status, out, err = run([host, '--only', 'handles'], cwd)
    check(status == 2 and 'options of the check mode' in err, out + err)
    status, out, err = run([host, '--fail-alloc', '2', '-e', 'mounts'], cwd)
    check(status == 2 and '--fail-alloc takes N:ram or N:caps' in err, out + err)
    status, out, err = run([host, '--fail-alloc', '1:caps', 'check'], cwd)
    check(status == 2 and 'no --fail-alloc' in err, out + err)


if __name__ == '__main__':
    sys.exit(main())
