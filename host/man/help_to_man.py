#!/usr/bin/env python3
"""Writes vfs-host's manual page from what `vfs-host --help` and `--version` print.

Usage: help_to_man.py VFS_HOST SUMMARY OUTPUT

The build runs it on the vfs-host it has just linked, so the page says what
the program says, word for word, and cannot drift from it (words are not
hyphenated, so the page's words are the help's). The help's usage
lines become SYNOPSIS, its first paragraphs DESCRIPTION, and each line at the
left margin that ends in a colon ("Options:", "Commands (...):", "Exit status:
...") starts a section of that name. Indented lines that begin with an option
become tagged paragraphs; other indented blocks are set as they stand. A
paragraph at the left margin after a section's list is no part of the list's
section: it starts the section NOTES.
"""

import re
import subprocess
import sys

SECTION = re.compile(r'^([A-Z][A-Za-z -]*?)(?: \((.*)\))?:(?: (.*))?$')
# An option, its other spellings and its value's name (FILE, VID:PID), then its description.
OPTION = re.compile(r'^  (-[\w-]+(?:, -[\w-]+)*(?: [A-Z][A-Z0-9_:|]*)?)(?:\s+(\S.*))?$')


def escaped(text):
    """Text as groff reads it literally: backslashes and hyphens escaped, no request at the start."""
    text = text.replace('\\', '\\e').replace('-', '\\-')
    return '\\&' + text if text[:1] in ('.', "'") else text


def run(host, option):
    return subprocess.run([host, option], capture_output=True, text=True, check=True).stdout


def page(help_text, version, summary):
    lines = help_text.rstrip('\n').split('\n')
    name = version.split()[0]
    out = ['.TH %s 1 "" "%s" "User Commands"' % (escaped(name.upper()), escaped(version.strip())),
           '.nh', '.SH NAME', '%s \\- %s' % (escaped(name), escaped(summary)), '.SH SYNOPSIS', '.nf']
    i = 0
    while i < len(lines) and lines[i].strip():
        out.append(escaped(re.sub(r'^(Usage:)?\s+', '', lines[i])))
        i += 1
    out += ['.fi', '.SH DESCRIPTION']

    state = 'text'  # 'text': filled prose, 'option': a tagged paragraph, 'block': set as it stands
    new_paragraph = False
    listed = False  # the section has had options or blocks
    for line in lines[i:]:
        section = SECTION.match(line)
        option = OPTION.match(line) if line.startswith('  -') else None
        if state == 'block' and (not line.startswith(' ') or option):
            out.append('.fi')
            state = 'text'
        if not line.strip():
            new_paragraph = True
        elif section:
            out.append('.SH ' + escaped(section.group(1).upper()))
            for rest in section.group(2), section.group(3):
                if rest:
                    out += ['.PP', escaped(rest)]
            state, new_paragraph, listed = 'text', False, False
        elif option:
            out += ['.TP', '.B ' + escaped(option.group(1))]
            if option.group(2):
                out.append(escaped(option.group(2)))
            state, new_paragraph, listed = 'option', False, True
        elif state == 'option' and line.startswith('    ') and not new_paragraph:
            out.append(escaped(line.strip()))
        elif line.startswith(' '):
            if state != 'block':
                out += ['.PP', '.nf']
                state, listed = 'block', True
            out.append(escaped(line[2:] if line.startswith('  ') else line))
        else:
            if new_paragraph and listed:
                out.append('.SH NOTES')
                listed = False
            elif new_paragraph and not out[-1].startswith('.SH'):
                out.append('.PP')
            out.append(escaped(line))
            state, new_paragraph = 'text', False
    if state == 'block':
        out.append('.fi')
    return '\n'.join(out) + '\n'


def main():
    host, summary, output = sys.argv[1:4]
    text = page(run(host, '--help'), run(host, '--version'), summary)
    with open(output, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()
