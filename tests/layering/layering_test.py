#!/usr/bin/env python3
"""The layers of the source tree, read from its includes: every include of a project file
runs down, never up or sideways.

Usage: layering_test.py SOURCE_DIR

The pieces of the tree: the plug-in is written against the platform's declarations alone
(nothing in util/, signal/, vfs/ or plugin/ includes a runtime header); the runtime
implements the platform; the backends and the host use the runtime. Inside host/, cli/ is
the roof and base/ the floor; each folder between uses only folders below it. A folder that
is not placed here fails the test, so that a new one is placed on purpose.
"""

import re
import sys
from pathlib import Path

# What each top-level piece may include besides itself and the standard and system headers.
PIECES = {
    'platform': set(),
    'util': {'platform'},
    'signal': {'platform'},
    'vfs': {'platform', 'util'},
    'plugin': {'platform', 'util', 'signal', 'vfs'},
    'runtime': {'platform', 'util', 'signal'},
    'backend': {'platform', 'runtime', 'util'},
    'host': {'platform', 'runtime', 'util', 'vfs', 'backend'},
}

# host/'s folders from the floor up; a folder includes only folders of a lower layer.
HOST_LAYERS = [
    ['base'],
    ['plugins'],
    ['commands'],
    ['check', 'modes', 'mount'],
    ['cli'],
]

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def piece_of(source, path):
    """The top-level piece a file of the tree lies in."""
    return path.relative_to(source).parts[0]


def resolve(source, including, name):
    """The project file an include names, or None for a header from outside the project.

    Looked for as the compiler would: beside the including file, then in the include
    folders the build gives (the tree's root, platform/, runtime/, backend/ and host/).
    """
    for folder in (including.parent, source, source / 'platform', source / 'runtime',
                   source / 'backend', source / 'host'):
        candidate = folder / name
        if candidate.is_file():
            return candidate.resolve()
    return None


def host_layer(folder):
    for rank, layer in enumerate(HOST_LAYERS):
        if folder in layer:
            return rank
    return None


def faults(source):
    found = []
    host = source / 'host'
    for folder in sorted(p.name for p in host.iterdir() if p.is_dir()):
        if folder not in ('completion', 'man') and host_layer(folder) is None:
            found.append('host/%s/ is in no layer of HOST_LAYERS' % folder)
    for piece in PIECES:
        for path in sorted((source / piece).rglob('*')):
            if path.suffix not in ('.h', '.cc', '.def') or not path.is_file():
                continue
            for name in INCLUDE.findall(path.read_text(errors='replace')):
                target = resolve(source, path, name)
                if target is None or source not in target.parents:
                    continue
                where = path.relative_to(source)
                to = piece_of(source, target)
                if to != piece and to not in PIECES[piece]:
                    found.append('%s includes %s: %s may not use %s' % (where, name, piece, to))
                if piece == 'host' and to == 'host':
                    mine = path.relative_to(host).parts[0]
                    theirs = target.relative_to(host).parts[0]
                    if mine != theirs and not host_layer(theirs) < host_layer(mine):
                        found.append('%s includes %s: host/%s/ is not below host/%s/'
                                     % (where, name, theirs, mine))
    return found


def main():
    source = Path(sys.argv[1]).resolve()
    found = faults(source)
    for fault in found:
        print(fault)
    if found:
        return 1
    print('layering: every include runs down')
    return 0


if __name__ == '__main__':
    sys.exit(main())
