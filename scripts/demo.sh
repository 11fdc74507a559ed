#!/usr/bin/env bash
# Builds vfs-host, the plug-in and both backends, then runs the demo: mount
# the libusb file system, list and stat it, open the notification file and
# watch I/O events arrive from the simulated USB device. Ends by saying where
# vfs-host is and how to put it on the PATH, as README's sessions have it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the demo needs: no test, sanitizer or benchmark packages. The
# whole preset, so that `cmake --install build/demo` finds everything it
# installs (the manual page too).
scripts/deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo
status=0
build/demo/host/vfs-host demo "$@" || status=$?

host_dir=$(pwd)/build/demo/host
cat <<END

vfs-host is $host_dir/vfs-host. README's sessions run it as vfs-host and name
files of this tree by \$VFS_LIBUSB_SRC; for them, in this shell:

    export PATH="$host_dir:\$PATH" VFS_LIBUSB_SRC="$(pwd)"
END
exit $status
