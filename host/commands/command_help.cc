#include "commands/command_help.h"

namespace {

constexpr Command_help helps[] = {
    {"mounts", "list the mounted file systems"},
    {"use N", "send the following commands to file system N"},
    {"stat PATH", "size, type, access, inode, device and time"},
    {"directory PATH", "whether PATH is a directory"},
    {"num_dirent PATH", "the number of entries of directory PATH"},
    {"leaf_path PATH", "the file system's leaf of PATH"},
    {"unlink PATH", "remove PATH"},
    {"rename FROM TO", "rename FROM to TO"},
    {"watch PATH", "watch PATH for changes"},
    {"open PATH [MODE]", "open a file in MODE, handed on (default 0)"},
    {"opendir PATH [create]", "open a directory, creating it with create"},
    {"openlink PATH [create]", "open a symbolic link, creating it with create"},
    {"seek hN OFFSET", "set hN's position"},
    {"read hN SIZE", "read up to SIZE bytes at hN's position"},
    {"write hN TEXT", "write TEXT at hN's position"},
    {"ready hN", "whether hN is read-ready and write-ready"},
    {"notify hN", "ask to be woken when hN turns read-ready"},
    {"sync hN", "sync hN"},
    {"truncate hN LENGTH", "truncate hN's file to LENGTH bytes"},
    {"close hN", "close hN"},
    {"ls PATH", "list a directory"},
    {"wait hN [TIMEOUT_MS]", "serve signals until hN is read-ready (5000 ms)"},
    {"usb-event", "make the backend raise one I/O event now"},
    {"handle-events", "run the backend's event handling; prints the\n"
                      "transfers it completed (tN complete ...)"},
    {"fail-alloc N ram|caps", "fail the Nth allocation from now"},
    {"help [COMMAND]", "list the commands, or show one"},
    {"quit", "end the run (at the prompt Ctrl-D does too)"},
    {"exit", "the same as quit"},
    {"usb-devices", "list the USB devices, as lsusb does",
     "USB commands (linux backend; numbers decimal or 0x..., DATA hex digits or -):"},
    {"usb-claim IFACE", "claim an interface (detaching a kernel driver)"},
    {"usb-release IFACE", "release it (giving the kernel driver back)"},
    {"usb-control", "ask the device for its device descriptor"},
    {"usb-control REQTYPE REQUEST VALUE INDEX LENGTH|DATA",
     "a control transfer (REQTYPE 0x80 set: IN)"},
    {"usb-interrupt EP LENGTH|DATA", "an interrupt transfer (EP 0x80 set: IN)"},
    {"usb-bulk EP LENGTH|DATA", "a bulk transfer"},
    {"usb-cancel tN", "cancel an outstanding transfer"},
    {"usb-drain [TIMEOUT_MS]", "handle events as the file turns ready until no\n"
                               "transfer is outstanding (default 5000 ms)"},
};

/* Where the summaries begin; a usage that reaches it has its summary on the next line. */
constexpr std::size_t SUMMARY_COLUMN = 30;

std::string help_lines(Command_help const &h) {
    std::string text = "  " + std::string(h.usage);
    text += text.size() < SUMMARY_COLUMN - 1 ? std::string(SUMMARY_COLUMN - text.size(), ' ')
                                             : '\n' + std::string(SUMMARY_COLUMN, ' ');
    for (char c : h.summary)
        text += c == '\n' ? '\n' + std::string(SUMMARY_COLUMN, ' ') : std::string(1, c);
    return text + '\n';
}

} // namespace

std::span<Command_help const> command_helps() {
    return helps;
}

std::string commands_help() {
    std::string text;
    for (Command_help const &h : helps)
        text += (h.heading.empty() ? "" : std::string(h.heading) + '\n') + help_lines(h);
    return text;
}

std::string command_help(std::string_view name) {
    std::string text;
    for (Command_help const &h : helps)
        if (h.name() == name)
            text += help_lines(h);
    return text;
}
