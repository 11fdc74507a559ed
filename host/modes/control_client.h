#pragma once

#include <iosfwd>
#include <string>
#include <vector>

/*
 * `vfs-host control MOUNTPOINT [LINE...]`: a shell's client of a mount's
 * control file. It opens one conversation with MOUNTPOINT/.control, sends
 * each LINE (or, without any, each line of standard input) in a write of its
 * own, and prints on `out` what the line printed, read back from the same
 * open file as poll() reports it. A refused line's reason goes to `err`
 * (`vfs-host: control: refused "LINE": REASON`) and the lines after it still
 * run. Returns the exit status: 0; 1 when the file cannot be opened or
 * written otherwise, when a line was refused, or when a USB command failed as
 * its output says (a line `usb-...: REASON`, a completion other than
 * COMPLETED but for the CANCELLED of a transfer this conversation cancelled,
 * a `timeout, ...` of a drain).
 */
int run_control_client(std::string const &mount_point, std::vector<std::string> const &lines,
                       std::ostream &out, std::ostream &err);
