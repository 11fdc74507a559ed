#!/usr/bin/env python3
"""README's sessions, run as written, from a fresh folder outside the tree.

Usage: readme_sessions_test.py README HOST_DIR SOURCE

A session is a fenced ```text block whose first line begins with `$ `. Each
`$ ` line is a command, with the lines that follow it while its quotes are
open or it ends in a backslash; the other lines are what it prints. Every
session runs unless the line before its fence is a comment that says why not:
`<!-- not run: REASON -->` (a real USB device, say). The commands of a session
run in order in one bash, in a fresh temporary folder, with HOST_DIR (where
vfs-host is) first on the PATH and VFS_LIBUSB_SRC naming the source tree, as
README's quick start has them. Each must exit 0, and print on standard output
exactly the lines shown that are not lines of its standard error: a session may
show log lines, at any place, or leave them out. A session whose commands name a
program that is not installed (umockdev-run, say) is skipped and named. Exits 1 on a failure.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = re.compile(r'<!-- not run: (.+?) -->')
# Written after each command's output, so that the outputs of one bash can be told apart.
MARK = '@@readme-session-command-ended@@'


class Session:
    def __init__(self, line, skip_reason):
        self.line = line
        self.skip_reason = skip_reason
        self.commands = []  # (text, [lines shown])


def sessions(readme):
    """README's sessions, with the line each begins at."""
    lines = open(readme, encoding='utf-8').read().split('\n')
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != '```text' or not lines[i + 1].startswith('$ '):
            i += 1
            continue
        m = SKIP.search(lines[i - 1]) if i > 0 else None
        session = Session(i + 2, m.group(1) if m else None)
        i += 1
        while lines[i].strip() != '```':
            if lines[i].startswith('$ '):
                text = lines[i][2:]
                while not complete(text):
                    i += 1
                    text += '\n' + lines[i]
                session.commands.append((text, []))
            else:
                session.commands[-1][1].append(lines[i])
            i += 1
        found.append(session)
    return found


def complete(command):
    """Whether a command's text is whole: no open quote, no backslash at its end."""
    try:
        shlex.split(command)
        return True
    except ValueError:
        return False


def run(session, host_dir, source):
    """Runs a session; returns what is wrong with it, or None."""
    path = host_dir + os.pathsep + os.environ['PATH']
    for command, _ in session.commands:
        program = shlex.split(command)[0]
        known = subprocess.run(['bash', '-c', 'type -t "$1"', 'type', program],
                               capture_output=True, env=dict(os.environ, PATH=path))
        if known.returncode != 0:
            return 'skipped: %s is not installed' % program
    folder = tempfile.mkdtemp(prefix='vfs-readme.')
    script = ''.join('%s\nprintf "\\n%s %%d\\n" $? >&2\nprintf "\\n%s\\n"\n' % (c, MARK, MARK)
                     for c, _ in session.commands)
    env = dict(os.environ, PATH=path, VFS_LIBUSB_SRC=source, HOME=folder, TMPDIR=folder)
    env.pop('VFS_HOST_PLUGIN_PATH', None)
    try:
        r = subprocess.run(['bash', '-c', script], cwd=folder, env=env, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        return 'it did not end within 120 s'
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    outs = r.stdout.split(MARK + '\n')
    errs = re.split(r'\n%s (\d+)\n' % MARK, r.stderr)
    for n, (command, shown) in enumerate(session.commands):
        # Each output ends in the newline written before its mark.
        out = outs[n][:-1].splitlines() if n < len(outs) else []
        err = errs[2 * n].splitlines() if 2 * n < len(errs) else []
        status = int(errs[2 * n + 1]) if 2 * n + 1 < len(errs) else None
        if status != 0:
            return '$ %s\nexited %s:\n%s' % (command, status, '\n'.join(err))
        printed = [line for line in shown if line not in err]
        if printed != out:
            return '$ %s\nREADME shows:\n%s\nit printed:\n%s\nand on standard error:\n%s' % (
                command, '\n'.join(shown), '\n'.join(out), '\n'.join(err))
    return None


def main():
    readme, host_dir, source = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    found = sessions(readme)
    failures = 0
    ran = 0
    for session in found:
        where = '%s:%d' % (os.path.basename(readme), session.line)
        if session.skip_reason:
            print('%s: not run: %s' % (where, session.skip_reason))
            continue
        problem = run(session, host_dir, source)
        if problem and problem.startswith('skipped:'):
            print('%s: %s' % (where, problem))
        elif problem:
            print('FAILED: %s: %s\n' % (where, problem))
            failures += 1
        else:
            print('%s: ran as written' % where)
            ran += 1
    if failures:
        print('A session must run as written from a fresh folder, with vfs-host on the PATH; one '
              'that cannot (a real device, a mount in the background) says why on the line '
              'before its block: <!-- not run: REASON -->')
    if ran == 0 and failures == 0:
        print('FAILED: no session ran (%d found)' % len(found))
        return 1
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
