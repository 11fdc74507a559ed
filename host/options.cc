/*
 * Turns the command line into an Options value, or throws Usage_error. parse_options walks the
 * arguments once, left to right, through an Arguments cursor: options are stored as they come,
 * plain words are set aside. After the walk the first plain word decides between a mode and a
 * script, and combinations that exclude each other are rejected, so options may stand before or
 * after that word. Numbers and USB device names are checked while they are taken. The usage text
 * is kept apart from the parser, so a new option has to be added in both places.
 */
#include "options.h"

#include <string_view>

#include "text_format.h"
#include "usage_error.h"

namespace {

/* The longest delay and interval a backend is given (a day), and the most rhythmic I/O events. */
constexpr std::uint64_t MAX_MS = 24 * 60 * 60 * 1000;
constexpr std::uint64_t MAX_IO_EVENTS = 1000000;
/* The longest poll window before a wait blocks, in microseconds (a second). */
constexpr std::uint64_t MAX_POLL_US = 1000000;

// The bound is inclusive: with MAX_MS, 86400000 is accepted and 86400001 throws. The check comes
// before the callers convert the result, so the number of I/O events, at most 1000000, fits the
// unsigned it is cast to.
std::uint64_t option_number(std::string_view option, std::string_view text, std::uint64_t max) {
    std::uint64_t const value = parse_number(std::string(text), std::string(option).c_str());
    if (value > max)
        throw Usage_error(std::string(option) + " is at most " + std::to_string(max));
    return value;
}

// A cursor that moves only forward over argv. The views it hands out point into the argv strings,
// so they stay valid after the cursor is gone.
class Arguments {
public:
    Arguments(int argc, char const *const *argv) : _argc(argc), _argv(argv) {}

    bool done() const { return _next >= _argc; }
    // Call this only while done() is false: argv[argc] is a null pointer, and a string_view must
    // not be made from one.
    std::string_view take() { return _argv[_next++]; }

    // Takes the next argument whatever it looks like, so in "--config --help" the word "--help"
    // becomes the file name. Only the end of the arguments counts as a missing value.
    std::string_view value_of(std::string_view option) {
        if (done())
            throw Usage_error(std::string(option) + " needs a value");
        return take();
    }

private:
    int _argc;
    char const *const *_argv;
    // Starts at 1 because argv[0] is the program name. With an argc of 0 or 1, done() is true from
    // the start.
    int _next = 1;
};

/* "VID:PID": one to four hexadecimal digits on each side of the colon, as the linux backend reads
 * it. Checked here so that a mistyped device is a usage error, not an open that fails later. */
std::string usb_device_of(std::string_view text) {
    // The length limit and the digit set are both needed: "12345" has only digits but is too long,
    // and "0x1d" is short enough but fails on the x.
    auto const hex_id = [](std::string_view id) {
        return !id.empty() && id.size() <= 4 &&
               id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    };
    // The split is at the first colon. A second one stays in the right half and fails there:
    // "1d6b:0002:1" leaves "0002:1", which is no identifier.
    std::size_t const colon = text.find(':');
    if (colon == std::string_view::npos || !hex_id(text.substr(0, colon)) ||
        !hex_id(text.substr(colon + 1)))
        throw Usage_error("--usb-device: '" + std::string(text) +
                          "' is not VID:PID (hexadecimal, e.g. 1d6b:0002)");
    // The text is returned as typed; letter case and missing leading zeros are not normalised.
    return std::string(text);
}

} // namespace

Options parse_options(int argc, char const *const *argv) {
    Options o;
    Arguments args(argc, argv);
    std::vector<std::string> positional;

    // Each branch that needs a value takes it from the cursor itself, so the next round starts at
    // the next option or plain word.
    while (!args.done()) {
        std::string_view const a = args.take();
        // Returns at once, so later arguments are not looked at and the combination checks below
        // are skipped. An error before it still wins: "--bogus --help" throws, while "--help
        // --bogus" asks for the help.
        if (a == "--help" || a == "-h") {
            o.mode = Options::Mode::HELP;
            return o;
        }
        if (a == "--version") {
            o.mode = Options::Mode::VERSION;
            return o;
        }
        // A repeated option replaces its earlier value, except -e and --plugin-dir, which collect
        // theirs in the order given. The test for unknown options must stay behind all the known
        // ones, and it asks for more than one character, so a lone "-" counts as a plain word.
        if (a == "--config")
            o.config_file = args.value_of(a);
        else if (a == "--config-text")
            o.config_text = args.value_of(a);
        else if (a == "-e")
            o.commands.emplace_back(args.value_of(a));
        else if (a == "--plugin-dir")
            o.plugin_dirs.emplace_back(args.value_of(a));
        else if (a == "--backend")
            o.backend = args.value_of(a);
        else if (a == "--usb-device")
            o.backend_settings.usb_device = usb_device_of(args.value_of(a));
        else if (a == "--device-delay")
            o.backend_settings.device_delay =
                std::chrono::milliseconds(option_number(a, args.value_of(a), MAX_MS));
        else if (a == "--io-interval")
            o.backend_settings.io_interval =
                std::chrono::milliseconds(option_number(a, args.value_of(a), MAX_MS));
        else if (a == "--io-events")
            o.backend_settings.io_events =
                static_cast<unsigned>(option_number(a, args.value_of(a), MAX_IO_EVENTS));
        else if (a == "--poll-us")
            o.poll_max = std::chrono::microseconds(option_number(a, args.value_of(a), MAX_POLL_US));
        else if (a.size() > 1 && a[0] == '-')
            throw Usage_error("unknown option '" + std::string(a) + "'");
        else
            positional.emplace_back(a);
    }

    // Checked after the walk, so the order in which the two options were given does not matter.
    if (o.config_file && o.config_text)
        throw Usage_error("--config and --config-text exclude each other");

    // Mode words count only as the first plain word. A script that is itself called demo has to be
    // given with a path, such as ./demo, and "foo demo" ends as more than one SCRIPT.
    if (!positional.empty() && positional[0] == "demo") {
        if (positional.size() > 1)
            throw Usage_error("demo takes no further argument");
        if (o.config_file || o.config_text)
            throw Usage_error("demo mounts the default configuration: no --config");
        o.mode = Options::Mode::DEMO;
    } else if (!positional.empty() && positional[0] == "monitor") {
        if (positional.size() > 1)
            throw Usage_error("monitor takes no further argument");
        if (!o.commands.empty())
            throw Usage_error("monitor and -e exclude each other");
        o.mode = Options::Mode::MONITOR;
    } else if (!positional.empty() && positional[0] == "mount") {
        // The count includes the mode word: "mount /mnt" has two entries, and the mount point is
        // the second.
        if (positional.size() != 2)
            throw Usage_error("mount takes one MOUNTPOINT");
        if (!o.commands.empty())
            throw Usage_error("mount and -e exclude each other");
        o.mode = Options::Mode::MOUNT;
        o.mount_point = positional[1];
    } else if (positional.size() == 1) {
        // A single word that names no mode is the script, and the mode keeps the value Options
        // starts with. With no plain word at all, the script stays unset too.
        o.script = positional[0];
    } else if (positional.size() > 1) {
        throw Usage_error("more than one SCRIPT given");
    }

    // Has to follow the chain above, which is where the script gets set. The mode branches leave
    // it unset, so this never fires for them.
    if (o.script && !o.commands.empty())
        throw Usage_error("a SCRIPT and -e exclude each other");
    return o;
}

std::string help_text() {
    // A raw literal: quotes and line breaks are printed as they stand. The text must not contain a
    // closing parenthesis directly followed by a double quote, as that pair ends the literal.
    return R"(Usage: vfs-host [OPTIONS] [SCRIPT]
       vfs-host [OPTIONS] demo
       vfs-host [OPTIONS] mount MOUNTPOINT
       vfs-host [OPTIONS] monitor

Loads the VFS plug-ins a configuration names into a hosted component and
drives them with commands: from SCRIPT, from -e, or typed at a prompt.
The mount mode serves them as a Linux file system at MOUNTPOINT (FUSE)
until it is unmounted or SIGINT/SIGTERM/SIGHUP arrives: one file system is the
mount's root, several are its directories fs0, fs1, ...; writing a backend
command (usb-event, handle-events, fail-alloc N ram|caps) to the file
.control at the mount's root runs it. The monitor opens the file and prints,
with a timestamp, each USB device arrival and departure, each time the file
turns read-ready and each event handling, until SIGINT/SIGTERM/SIGHUP arrives.

Options:
  --config FILE        configuration: a <vfs> node whose children name plug-ins
                       (<libusb name="usb0"/> loads vfs_libusb.lib.so)
  --config-text XML    the configuration given inline
                       (default: <vfs><libusb/></vfs>)
  -e COMMANDS          run COMMANDS (separated by ';' or new lines); repeatable
  --plugin-dir DIR     look for plug-ins in DIR first; repeatable
  --backend NAME       USB backend: sim (default) or linux
  --usb-device VID:PID linux backend: the device to use (default: the first)
  --device-delay MS    sim backend: the device is plugged MS after the first open (0)
  --io-interval MS     sim backend: an I/O event every MS milliseconds
  --io-events N        sim backend: this many rhythmic I/O events (0: none)
  --poll-us MAX        a wait polls for a signal up to MAX microseconds before
                       it blocks, adapting below that (default 50; 0: never)
  -h, --help           show this text
  --version            show the version

Commands (one a line, '#' starts a comment, "..." quotes a word):
  mounts                      list the mounted file systems
  use N                       send the following commands to file system N
  stat PATH                   directory PATH            num_dirent PATH
  leaf_path PATH              unlink PATH               rename FROM TO
  watch PATH                  open PATH [MODE]          opendir PATH [create]
  openlink PATH [create]      seek hN OFFSET            read hN SIZE
  write hN TEXT               ready hN                  notify hN
  sync hN                     truncate hN LENGTH        close hN
  ls PATH                     list a directory
  wait hN [TIMEOUT_MS]        serve signals until hN is read-ready
  usb-event                   make the backend raise one I/O event now
  handle-events               run the backend's event handling; prints the
                              transfers it completed (tN complete ...)
  fail-alloc N ram|caps       fail the Nth allocation from now
USB commands (linux backend; numbers decimal or 0x..., DATA hex digits or -):
  usb-devices                 list the USB devices, as lsusb does
  usb-claim IFACE             claim an interface (detaching a kernel driver)
  usb-release IFACE           release it (giving the kernel driver back)
  usb-control                 ask the device for its device descriptor
  usb-control REQTYPE REQUEST VALUE INDEX LENGTH|DATA
                              a control transfer (REQTYPE 0x80 set: IN)
  usb-interrupt EP LENGTH|DATA  an interrupt transfer (EP 0x80 set: IN)
  usb-bulk EP LENGTH|DATA     a bulk transfer
  usb-cancel tN               cancel an outstanding transfer
  usb-drain [TIMEOUT_MS]      handle events as the file turns ready until no
                              transfer is outstanding (default 5000 ms)

Exit status: 0 success, 1 a plug-in or configuration could not be loaded
(mount mode: or the mount failed, or the heap was not empty at exit),
2 a usage error.
)";
}
