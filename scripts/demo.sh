#!/usr/bin/env bash
# Builds vfs-host and the plug-in, then runs the demo: mount the libusb file
# system, list and stat it, open the notification file and watch I/O events
# arrive from the simulated USB device.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vfs-host vfs_libusb orbeln_backend_sim
exec build/default/host/vfs-host demo "$@"
