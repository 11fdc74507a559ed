#!/usr/bin/env bash
# Builds vfs-host and the plug-in, then runs the demo: mount the libusb file
# system, list and stat it, open the notification file and watch I/O events
# arrive from the simulated USB device.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the demo needs: no test, sanitizer or benchmark packages.
scripts/deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo --target vfs-host vfs_libusb orbeln_backend_sim
exec build/demo/host/vfs-host demo "$@"
