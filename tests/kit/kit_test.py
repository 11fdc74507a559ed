#!/usr/bin/env python3
"""The kit a plug-in author installs, exercised as the author meets it.

Usage: kit_test.py CASE BUILD SOURCE [CONFORMANCE_TESTS]

Each case installs the build folder BUILD with `cmake --install` into a
fresh temporary prefix (or packs it with cpack) and works only with what was
installed there. Exits 77 (skipped) where a case needs /dev/fuse and cannot
open it, 1 on a failure, 0 on success.
"""

import ctypes
import errno
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'mount'))
from mount_test import SKIPPED, Failure, Mounted, check  # noqa: E402

# What an install puts where, relative to the prefix.
INSTALLED = [
    'bin/vfs-host',
    'lib/liborbeln_runtime.so',
    'lib/liborbeln_vfs.a',
    'lib/vfs-host/vfs_libusb.lib.so',
    'lib/vfs-host/liborbeln_backend_sim.so',
    'lib/vfs-host/liborbeln_backend_linux.so',
    'lib/cmake/vfs_libusb/vfs_libusbConfig.cmake',
    'lib/cmake/vfs_libusb/vfs_libusbConfigVersion.cmake',
    'lib/pkgconfig/vfs_libusb.pc',
    'include/vfs_libusb/orbeln/xml_node.h',
    'include/vfs_libusb/vfs/env.h',
    'include/vfs_libusb/vfs/single_file_system.h',
    'include/vfs_libusb/util/xml_node_lookup.h',
    'include/vfs_libusb/signal/signal_handler.h',
    'include/vfs_libusb/hosted/heap.h',
    'share/man/man1/vfs-host.1',
    'share/bash-completion/completions/vfs-host',
]
COUNTER_CONFIG = '<vfs><libusb/><counter/></vfs>'


def run(argv, **kwargs):
    """Runs argv to its end; a failure names the command and shows what it printed."""
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120, **kwargs)
    check(r.returncode == 0, '%s: status %d\n%s%s' % (' '.join(map(str, argv)), r.returncode,
                                                      r.stdout, r.stderr))
    return r.stdout


def clean_env(**extra):
    """The environment without anything that tells vfs-host where its libraries are."""
    env = {k: v for k, v in os.environ.items()
           if k not in ('VFS_HOST_PLUGIN_PATH', 'LD_LIBRARY_PATH')}
    env.update(extra)
    return env


def install(build, prefix):
    """Installs the build into `prefix`, checks that everything is there and returns `prefix`."""
    run(['cmake', '--install', build, '--prefix', prefix])
    for path in INSTALLED:
        check((prefix / path).is_file(), 'not installed: ' + path)
    return prefix


def check_demo(vfs_host):
    """The demo of vfs_host runs with no option and no environment, from another folder."""
    out = run([vfs_host, 'demo'], env=clean_env(), cwd='/')
    check('signal-to-ready latency over' in out, 'the demo printed\n' + out)


def needed(binary):
    """The sonames `binary` needs."""
    return [line[line.index('[') + 1:line.index(']')]
            for line in run(['readelf', '-dW', binary]).splitlines() if '(NEEDED)' in line]


def case_install(build, source, temp, conformance):
    install(build, temp / 'first')
    prefix = temp / 'moved'
    (temp / 'first').rename(prefix)
    check_demo(prefix / 'bin/vfs-host')
    # The runtime's soname carries the package's version up to the minor one.
    version = pkg_config(prefix, '--modversion')[0]
    soname = 'liborbeln_runtime.so.' + '.'.join(version.split('.')[:2])
    check((prefix / 'lib' / soname).is_file(), 'not installed: lib/' + soname)
    check(soname in needed(prefix / 'bin/vfs-host'), needed(prefix / 'bin/vfs-host'))
    config_version = (prefix / 'lib/cmake/vfs_libusb/vfs_libusbConfigVersion.cmake').read_text()
    check('set(PACKAGE_VERSION "%s")' % version in config_version, config_version)
    # The checks of the built binaries, read from the installed ones.
    run([conformance, '--gtest_filter=Binary_hardening.*:Plugin_binary.exports*:'
         'Plugin_binary.imports*:Plugin_binary.carries*'], env=clean_env(INSTALLED_PREFIX=str(prefix)))


def case_headers(build, source, temp, conformance):
    """Each installed header compiles alone, warning-free, with the flags pkg-config gives."""
    prefix = install(build, temp / 'prefix')
    cflags = run(['pkg-config', '--cflags', 'vfs_libusb'],
                 env=clean_env(PKG_CONFIG_PATH=str(prefix / 'lib/pkgconfig'))).split()
    headers = sorted((prefix / 'include').rglob('*.h'))
    check(len(headers) > 30, 'installed headers: %s' % headers)
    root = prefix / 'include/vfs_libusb'

    def compile_alone(job):
        compiler, header = job
        unit = temp / ('%s-%s.cc' % (compiler, str(header.relative_to(root)).replace('/', '_')))
        unit.write_text('#include <%s>\n' % header.relative_to(root))
        run([compiler, '-std=c++20', '-Wall', '-Wextra', '-Wpedantic', '-Werror',
             '-fsyntax-only', *cflags, unit])

    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        list(pool.map(compile_alone, [(c, h) for c in ('g++', 'clang++') for h in headers]))


def pkg_config(prefix, *args):
    """What pkg-config says of the package installed in `prefix`."""
    return run(['pkg-config', *args, 'vfs_libusb'],
               env=clean_env(PKG_CONFIG_PATH=str(prefix / 'lib/pkgconfig'))).split()


def build_plugin(source, sources, flags, library):
    """A plug-in built into `library` from `sources` with the compiler and `flags` alone."""
    script = source / 'examples/counter/vfs_counter.map'
    run(['g++', '-std=c++20', '-O2', '-Wall', '-Wextra', '-Wpedantic', '-Werror', '-fPIC',
         '-shared', '-fvisibility=hidden', '-Wl,--version-script=%s' % script, *sources, *flags,
         '-o', library])


def build_counter(source, flags, library):
    """The example plug-in built into `library` with the compiler and `flags` alone."""
    example = source / 'examples/counter'
    build_plugin(source, [example / 'counter_file_system.cc', example / 'counter_factory.cc'],
                 flags, library)


def case_two_files(build, source, temp, conformance):
    """The plug-in of two files, one writable, built against the installed kit with pkg-config
    alone: the installed vfs-host's check passes on it, and a write is stored and read back."""
    prefix = install(build, temp / 'prefix')
    build_plugin(source, [source / 'tests/writable/two_files.cc'],
                 pkg_config(prefix, '--cflags', '--libs'), temp / 'vfs_two_files.lib.so')
    work = temp / 'work'
    work.mkdir()
    host = [prefix / 'bin/vfs-host', '--plugin-dir', temp, '--config-text',
            '<vfs><two_files/></vfs>']
    out = run([*host, 'check'], env=clean_env(), cwd=work)
    check(re.search(r'vfs-host check: all \d+ cases passed', out), out)
    out = run([*host, '-e', 'open /scratch 2; write h1 "hi there"; seek h1 0; read h1 64; '
               'open /motd 1'], env=clean_env())
    check(out.splitlines()[1:] == ['WRITE_OK count=8', 'seek h1 0', 'READ_OK count=8 data="hi there"',
                                   'OPEN_ERR_NO_PERM handle=untouched'], out)


def case_pkg_config(build, source, temp, conformance):
    """The example plug-in built with nothing but the compiler and pkg-config, and loaded."""
    prefix = install(build, temp / 'prefix')
    build_counter(source, pkg_config(prefix, '--cflags', '--libs'), temp / 'vfs_counter.lib.so')
    out = run([prefix / 'bin/vfs-host', '--plugin-dir', temp, '--config-text', COUNTER_CONFIG,
               '-e', 'use 1; open /counter; read h1 16'], env=clean_env())
    check(out.splitlines()[-1] == 'READ_OK count=2 data="1\\n"', out)


def note_stamps(library):
    """The binary interface stamps `readelf -n` shows in the notes of `library`."""
    stamps = []
    for line in run(['readelf', '-nW', library]).splitlines():
        if line.split()[:1] == ['Orbeln'] and 'description data:' in line:
            data = bytes.fromhex(line.split('description data:')[1].replace(' ', ''))
            stamps.append('%08x' % int.from_bytes(data, 'little'))
    return stamps


def swap_lines(header, first, second):
    """Swaps the declarations `first` and `second` of an installed header."""
    text = header.read_text()
    check(text.count(first) == 1 and text.count(second) == 1, 'in %s: %s, %s' % (header, first,
                                                                               second))
    header.write_text(text.replace(first, '@@').replace(second, first).replace('@@', second))


def add_before(header, member, added):
    """Declares `added` before the declaration `member` of an installed header."""
    text = header.read_text()
    check(text.count(member) == 1, 'in %s: %s' % (header, member))
    header.write_text(text.replace(member, added + ' ' + member))


# The configuration node's tag name, one of the node's two members.
TAG_NAME = ('struct Tag_name {\n        char const *first;\n        std::size_t length;\n'
            '        std::size_t limit;\n    } _tag_name;')

# Headers changed in a copy of the installed ones, as another build of the
# kit would have them, and the name the example's file gets from a
# configuration that holds the attribute in the element's content. Each
# stamped type has two of its members swapped; a type of one member has one
# added before it.
MIXED_LAYOUTS = [
    ('unchanged', None, 'DATA_FILE r-- counter'),
    ('node fields reordered',
     (swap_lines, 'orbeln/xml_node.h', 'std::size_t length;', 'std::size_t limit;'), None),
    ('node members swapped', (swap_lines, 'orbeln/xml_node.h', TAG_NAME, 'char const *_end;'),
     None),
    ('string fields reordered',
     (swap_lines, 'util/string.h', 'char _buffer[N]{};', 'std::size_t _size = 0;'), None),
    ('directory entry fields swapped',
     (swap_lines, 'vfs/dirent.h', 'Dirent_type type;', 'Node_rwx rwx;'), None),
    ('access flags swapped', (swap_lines, 'vfs/types.h', 'bool readable;', 'bool writeable;'),
     None),
    ('stat fields swapped',
     (swap_lines, 'vfs/directory_service.h', 'std::uint64_t inode;', 'std::uint64_t device;'),
     None),
    ('time value moved', (add_before, 'vfs/types.h', 'std::int64_t value;', 'std::int64_t added;'),
     None),
    ('handle base words swapped',
     (swap_lines, 'vfs/vfs_handle.h', 'std::uint64_t _seek_offset = 0;',
      'std::uint64_t _host_word = ~std::uint64_t(0);'), None),
    ('capability record moved',
     (add_before, 'orbeln/capability.h', 'Record *_record = nullptr;', 'Record *_added = nullptr;'),
     None),
    ('result values swapped',
     (swap_lines, 'vfs/results.def', 'READ_ERR_INVALID, 1', 'READ_ERR_UNSUPPORTED, 2'), None),
]


def build_against(prefix, source, folder, edit):
    """The example built into `folder` against a copy of the installed headers changed by
    `edit` (none: unchanged); returns the library."""
    flags = pkg_config(prefix, '--cflags', '--libs')
    shutil.copytree(prefix / 'include', folder / 'include')
    if edit:
        change, header, *words = edit
        change(folder / 'include/vfs_libusb' / header, *words)
    library = folder / 'vfs_counter.lib.so'
    build_counter(source, ['-I%s' % (folder / 'include/vfs_libusb'), *flags], library)
    return library


def case_mixed_layout(build, source, temp, conformance):
    """A plug-in built against headers whose layouts differ from the vfs-host's is refused in
    one line that names both stamps and what to rebuild, before it is loaded; one built
    against the same layouts loads."""
    prefix = install(build, temp / 'prefix')
    host = prefix / 'bin/vfs-host'
    version = run([host, '--version']).split()
    check(version[:2] == ['vfs-host', pkg_config(prefix, '--modversion')[0] + ','], version)
    ours = version[-1]

    def build_one(row):
        name, edit, _ = row
        return build_against(prefix, source, temp / name.replace(' ', '-'), edit)

    with ThreadPoolExecutor(max_workers=len(MIXED_LAYOUTS)) as pool:
        libraries = list(pool.map(build_one, MIXED_LAYOUTS))
    for (name, edit, listed), library in zip(MIXED_LAYOUTS, libraries):
        folder = library.parent
        theirs = note_stamps(library)
        check(theirs and len(set(theirs)) == 1, '%s: stamps %s' % (name, theirs))
        r = subprocess.run([str(host), '--plugin-dir', str(folder), '--config-text',
                            '<vfs><counter>name="evil"</counter></vfs>', '-e', 'ls /'],
                           capture_output=True, text=True, env=clean_env(),
                           stdin=subprocess.DEVNULL, timeout=60)
        if listed:
            check(theirs[0] == ours, '%s: stamp %s, the host has %s' % (name, theirs[0], ours))
            check((r.returncode, r.stdout) == (0, listed + '\n'),
                  '%s: status %d\n%s%s' % (name, r.returncode, r.stdout, r.stderr))
            continue
        refusal = ("vfs-host: cannot load %s: its binary interface is %s, this vfs-host's is %s; "
                   "rebuild the plug-in against the headers of this vfs-host's build or install\n"
                   % (library, theirs[0], ours))
        check(theirs[0] != ours, '%s: the stamp stayed %s' % (name, ours))
        check((r.returncode, r.stdout, r.stderr) == (1, '', refusal),
              '%s: status %d\n%s%s' % (name, r.returncode, r.stdout, r.stderr))


def move_notes_past_the_end(library):
    """Points the note segments of `library` past the end of the file; returns the first's
    offset and size."""
    data = bytearray(library.read_bytes())
    phoff, = struct.unpack_from('<Q', data, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', data, 0x36)
    moved = None
    for at in range(phoff, phoff + phnum * phentsize, phentsize):
        if struct.unpack_from('<I', data, at)[0] == 4:  # PT_NOTE
            struct.pack_into('<Q', data, at + 8, len(data) + 0x1000)
            moved = moved or (len(data) + 0x1000, struct.unpack_from('<Q', data, at + 32)[0])
    check(moved, '%s has no note segment' % library)
    library.write_bytes(data)
    return moved


def case_unreadable_stamp(build, source, temp, conformance):
    """A plug-in whose stamp cannot be read is refused as one with another stamp is, when it
    is loaded and when it is checked: one whose note segment lies past the end of its file,
    and one whose stamp notes were removed."""
    prefix = install(build, temp / 'prefix')
    host = prefix / 'bin/vfs-host'
    ours = run([host, '--version']).split()[-1]
    other = dict((name, edit) for name, edit, _ in MIXED_LAYOUTS)['node fields reordered']
    moved = build_against(prefix, source, temp / 'moved', other)
    offset, size = move_notes_past_the_end(moved)
    stripped = build_against(prefix, source, temp / 'stripped', None)
    run(['objcopy', '--remove-section=.note.orbeln.vfs', stripped])
    check(note_stamps(stripped) == [], 'stamps left in %s' % stripped)
    rebuild = ('this vfs-host\'s is %s; rebuild the plug-in against the headers of this '
               'vfs-host\'s build or install\n' % ours)
    for library, says in [
            (moved, 'its binary interface stamp cannot be read (the note segment at offset %#x, '
                    '%d bytes, lies past the end of the file), ' % (offset, size)),
            (stripped, 'it carries no binary interface stamp, ')]:
        refusal = 'vfs-host: cannot load %s: %s%s' % (library, says, rebuild)
        for mode in (['-e', 'ls /'], ['check']):
            r = subprocess.run([str(host), '--plugin-dir', str(library.parent), '--config-text',
                                '<vfs><counter/></vfs>', *mode], capture_output=True, text=True,
                               env=clean_env(), stdin=subprocess.DEVNULL, timeout=60,
                               cwd=library.parent)
            check((r.returncode, r.stdout, r.stderr) == (1, '', refusal),
                  '%s %s: status %d\n%s%s' % (library, mode[0], r.returncode, r.stdout,
                                              r.stderr))


def build_example(build, source, temp):
    """Installs into a prefix and builds the example plug-in against it; returns both folders."""
    prefix = install(build, temp / 'prefix')
    example = temp / 'counter'
    run(['cmake', '-S', source / 'examples/counter', '-B', example, '-G', 'Ninja',
         '-DCMAKE_PREFIX_PATH=' + str(prefix), '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
         '-DCMAKE_CXX_FLAGS=-Werror'],
        env=clean_env())
    run(['cmake', '--build', example], env=clean_env())
    return prefix, example


def case_example(build, source, temp, conformance):
    """The example's own tests: its golden script beside the libusb plug-in, its unit test."""
    prefix, example = build_example(build, source, temp)
    out = run(['ctest', '--test-dir', example, '--output-on-failure'], env=clean_env())
    check('100% tests passed, 0 tests failed out of 2' in out, out)


def case_check(build, source, temp, conformance):
    """The installed vfs-host checks the example built outside the tree, and the libusb plug-in
    beside it: every check passes, and the report lands in the folder it was run from."""
    prefix, example = build_example(build, source, temp)
    work = temp / 'work'
    work.mkdir()
    out = run([prefix / 'bin/vfs-host', '--plugin-dir', example, '--config-text', COUNTER_CONFIG,
               'check'], env=clean_env(), cwd=work)
    check(out.count('  fault-sweep ') == 2 and 'cases passed' in out, out)
    check((work / 'vfs-host-check/report.txt').read_text() in out, out)


def case_example_mount(build, source, temp, conformance):
    """The example's file read with cat through the installed vfs-host's mount."""
    try:
        os.close(os.open('/dev/fuse', os.O_RDWR))
    except OSError as e:
        print('skipped: cannot open /dev/fuse: ' + e.strerror)
        return SKIPPED
    prefix, example = build_example(build, source, temp)
    with Mounted(str(prefix / 'bin/vfs-host'), '--plugin-dir', str(example),
                 '--config-text', COUNTER_CONFIG) as m:
        check(sorted(os.listdir(m.dir)) == ['.control', 'fs0', 'fs1'], os.listdir(m.dir))
        check(os.listdir(m.path('fs0')) == ['libusb'], os.listdir(m.path('fs0')))
        for count in (1, 2, 3):
            out = run(['cat', m.path('fs1/counter')])
            check(out == '%d\n' % count, 'cat printed %r at read %d' % (out, count))
        check(m.stop() == 0, 'vfs-host exited %s: %s' % (m.status, m.stderr()))


def build_ram(build, source, temp):
    """Installs into a prefix and builds the RAM example against it; returns both folders."""
    prefix = install(build, temp / 'prefix')
    example = temp / 'ram'
    run(['cmake', '-S', source / 'examples/ram', '-B', example, '-G', 'Ninja',
         '-DCMAKE_PREFIX_PATH=' + str(prefix), '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
         '-DCMAKE_CXX_FLAGS=-Werror'], env=clean_env())
    run(['cmake', '--build', example], env=clean_env())
    return prefix, example


def renameat2(old, new, flags):
    """renameat2(2), which Python does not offer."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(old), -100, os.fsencode(new), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def sha256(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def case_ram(build, source, temp, conformance):
    """The writable example, built from the installed kit: its tests (the installed vfs-host's
    check among them) pass, and through the mount real clients use it as a folder of their own,
    a full quota answering ENOSPC with nothing lost."""
    try:
        os.close(os.open('/dev/fuse', os.O_RDWR))
    except OSError as e:
        print('skipped: cannot open /dev/fuse: ' + e.strerror)
        return SKIPPED
    prefix, example = build_ram(build, source, temp)
    out = run(['ctest', '--test-dir', example, '--output-on-failure'], env=clean_env())
    check('100% tests passed, 0 tests failed out of 2' in out, out)
    local = temp / 'local'
    local.mkdir()
    (local / 'big').write_bytes(os.urandom(10 << 20))
    (local / 'text').write_text('first line\n')
    with Mounted(str(prefix / 'bin/vfs-host'), '--plugin-dir', str(example), '--config-text',
                 '<vfs><ram/><ram quota="256K"/></vfs>') as m:
        d, small = m.path('fs0'), m.path('fs1')

        def sh(command, cwd=d):
            run(['sh', '-c', command], cwd=cwd)

        sh('cp "%s" text && echo second line >> text' % (local / 'text'))
        check(open(m.path('fs0/text')).read() == 'first line\nsecond line\n', 'cp, echo >>')
        sh('printf XY | dd of=text bs=1 seek=6 conv=notrunc status=none')
        check(open(m.path('fs0/text')).read() == 'first XYne\nsecond line\n', 'dd notrunc')
        sh('truncate -s 5 text')
        check(open(m.path('fs0/text')).read() == 'first', 'truncate')
        sh('mkdir -p a/b && mv text a/b/moved && mkdir c && rmdir c')
        check(sorted(os.listdir(d)) == ['a'] and os.listdir(m.path('fs0/a/b')) == ['moved'],
              'mkdir, mv, rmdir: %s' % os.listdir(d))
        with open(m.path('fs0/a/b/moved'), 'r+') as f:
            f.seek(2)
            f.write('RS')
            f.seek(0)
            check(f.read() == 'fiRSt', 'open r+ with seek')
        sh('cp "%s" big && cp big "%s"' % (local / 'big', local / 'back'))
        check(os.stat(m.path('fs0/big')).st_size == 10 << 20, 'the big file\'s size')
        check(sha256(local / 'back') == sha256(local / 'big'), 'the big file read back differs')
        sh('rm -r a big')
        check(os.listdir(d) == [], 'rm: %s' % os.listdir(d))
        # Creating where something is, names too long to list, and a rename that must not replace.
        new, other = m.path('fs0/new'), m.path('fs0/other')
        os.close(os.open(new, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        open(other, 'w').close()
        for what, action, expected in (
                ('O_EXCL', lambda: os.open(new, os.O_CREAT | os.O_EXCL | os.O_WRONLY),
                 errno.EEXIST),
                ('a name of 128 characters', lambda: open(m.path('fs0/' + 'n' * 128), 'w'),
                 errno.ENAMETOOLONG),
                ('RENAME_NOREPLACE', lambda: renameat2(new, other, 1), errno.EEXIST)):
            try:
                action()
                got = None
            except OSError as e:
                got = e.errno
            check(got == expected, '%s: errno %s' % (what, got))
        renameat2(new, m.path('fs0/moved'), 1)
        check(sorted(os.listdir(d)) == ['moved', 'other'], 'renames: %s' % os.listdir(d))
        sh('rm moved other')
        # A full quota: ENOSPC, and what was there is still there.
        sh('printf kept > kept', cwd=small)
        r = subprocess.run(['cp', str(local / 'big'), 'big'], cwd=small, capture_output=True,
                           text=True, timeout=120)
        check(r.returncode != 0 and os.strerror(errno.ENOSPC) in r.stderr,
              'cp into a full quota: %d %r' % (r.returncode, r.stderr))
        check(open(os.path.join(small, 'kept')).read() == 'kept', 'the kept file changed')
        sh('rm big && printf again > more', cwd=small)
        check(open(os.path.join(small, 'more')).read() == 'again', 'writes after the full quota')
        check(m.stop() == 0, 'vfs-host exited %s: %s' % (m.status, m.stderr()))


def system_packages(binaries):
    """The Debian packages that hold the shared libraries `binaries` need, but for our runtime."""
    sonames = {soname for binary in binaries for soname in needed(binary)
               if not soname.startswith('liborbeln_runtime.so')}
    library_cache = run(['ldconfig', '-p']).splitlines()
    patterns = []
    for soname in sorted(sonames):
        paths = [l.split(' => ')[1] for l in library_cache
                 if l.strip().startswith(soname + ' ') and 'x86-64' in l]
        check(paths, 'the system has no %s' % soname)
        # The folder's name, not its path: with /lib a link to /usr/lib, dpkg knows only one.
        patterns.append('*/%s/%s' % (Path(paths[0]).parent.name, soname))
    owners = run(['dpkg', '-S', *patterns])
    return {line.split(':')[0] for line in owners.splitlines()}


def case_package(build, source, temp, conformance):
    """cpack's Debian package, unpacked with dpkg-deb, runs its vfs-host's demo."""
    run(['cpack', '--config', build / 'CPackConfig.cmake', '-B', temp / 'package'])
    packages = list((temp / 'package').glob('*.deb'))
    check(len(packages) == 1, 'packages: %s' % packages)
    check(run(['dpkg-deb', '--field', packages[0], 'Package']) == 'vfs-libusb\n', 'its name')
    depends = {d.strip() for d in run(['dpkg-deb', '--field', packages[0], 'Depends']).split(',')}
    root = temp / 'root'
    run(['dpkg-deb', '-x', packages[0], root])
    for path in INSTALLED:
        check((root / 'usr' / path).is_file(), 'not in the package: usr/' + path)
    # It depends on the package of every library its binaries need.
    missing = system_packages([root / 'usr/bin/vfs-host', *(root / 'usr/lib').rglob('*.so')])
    missing -= depends
    check(not missing, 'its binaries need %s; it depends on %s' % (missing, depends))
    check_demo(root / 'usr/bin/vfs-host')


def words_of(text):
    """The words of a text, in order, without case and without the punctuation around them."""
    return [w for w in (w.strip('():,').lower() for w in text.split()) if w]


def case_manual(build, source, temp, conformance):
    """`man vfs-host` finds the installed page by the PATH and shows it without a warning; it
    says all that --help says, in order."""
    prefix = install(build, temp / 'prefix')
    env = clean_env(PATH=str(prefix / 'bin') + os.pathsep + os.environ.get('PATH', ''),
                    MANWIDTH='100', LC_ALL='C.UTF-8', MANPAGER='cat')
    env.pop('MANPATH', None)
    found = run(['man', '-w', 'vfs-host'], env=env).strip()
    check(found == str(prefix / 'share/man/man1/vfs-host.1'), 'man finds ' + found)
    r = subprocess.run(['man', '--warnings', 'vfs-host'], capture_output=True, text=True,
                       timeout=60, env=env)
    check(r.returncode == 0 and r.stderr == '', 'man: status %d\n%s' % (r.returncode, r.stderr))
    page = words_of(r.stdout)
    # Prose after a section's list is set apart from the list, as notes.
    sections = [line for line in r.stdout.splitlines() if line[:1].isalpha() and line.isupper()]
    check(sections[-3:] == ['NOTES', 'ENVIRONMENT', 'EXIT STATUS'], 'sections: %s' % sections)
    at = 0
    for word in words_of(run([prefix / 'bin/vfs-host', '--help']).replace('Usage:', '')):
        check(word in page[at:], 'the manual page lacks %r after %r' % (word, page[at - 5:at]))
        at = page.index(word, at) + 1


COMPLETE = '''
source "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=()
_vfs_host
printf '%s\\n' "${COMPREPLY[@]}"
'''


def case_completion(build, source, temp, conformance):
    """The installed completion offers what the installed vfs-host's --help offers."""
    prefix = install(build, temp / 'prefix')
    host = str(prefix / 'bin/vfs-host')
    script = str(prefix / 'share/bash-completion/completions/vfs-host')

    def complete(*words, typed=host):
        return run(['bash', '-c', COMPLETE, 'complete', script, typed, *words],
                   cwd=temp, env=clean_env(HOME=str(temp))).split()

    registered = run(['bash', '-c', 'source "$1" && complete -p vfs-host', 'complete', script])
    check('-F _vfs_host' in registered, registered)
    help_text = run([host, '--help'])
    options = {w.rstrip(',') for line in help_text.splitlines() if line.startswith('  -')
               for w in line.split() if w.startswith('-')}
    check(set(complete('-')) == options, 'options offered: %s' % complete('-'))
    check(complete('--back') == ['--backend'], complete('--back'))
    # The program typed from the home folder, as the shell leaves it in COMP_WORDS.
    typed = '~/' + str((prefix / 'bin/vfs-host').relative_to(temp))
    check(complete('--back', typed=typed) == ['--backend'], complete('--back', typed=typed))
    check(complete('--backend', '') == ['sim', 'linux'], complete('--backend', ''))
    check(complete('mo') == ['mount', 'monitor'], complete('mo'))
    check(complete('d') == ['demo'], complete('d'))
    (temp / 'script.vfs').write_text('mounts\n')
    check(complete('--config', 'scr') == ['script.vfs'], complete('--config', 'scr'))
    check(complete('mount', '') == ['prefix'], complete('mount', ''))
    check(complete('control', '') == ['prefix'], complete('control', ''))
    check(sorted(complete('')) == ['check', 'control', 'demo', 'monitor', 'mount', 'prefix',
                                   'script.vfs'], complete(''))
    # After -e: command names, each one vfs-host knows, and every one that it knows.
    commands = complete('-e', '')
    check(len(commands) > 20, 'commands offered: %s' % commands)
    for command in commands:
        r = subprocess.run([host, '-e', command], capture_output=True, text=True,
                           env=clean_env(), stdin=subprocess.DEVNULL, timeout=30)
        check('unknown command' not in r.stderr, '%s: %s' % (command, r.stderr))
    # The command table as `help` lists it, the USB commands of their own heading included.
    table = run([host, '-e', 'help'], env=clean_env())
    known = {line.split()[0] for line in table.splitlines() if re.match(r'  [a-z]', line)}
    check(set(commands) == known, 'commands offered: %s; not offered: %s' % (
        sorted(set(commands) - known), sorted(known - set(commands))))
    check('usb-bulk' in commands, 'commands offered: %s' % commands)


CASES = {name[len('case_'):]: f for name, f in globals().items() if name.startswith('case_')}


def main():
    case, build, source = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    conformance = sys.argv[4] if len(sys.argv) > 4 else None
    temp = Path(tempfile.mkdtemp(prefix='vfs-kit.'))
    try:
        return CASES[case](build, source, temp, conformance) or 0
    except Failure as e:
        print('FAILED: %s' % e)
        return 1
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
