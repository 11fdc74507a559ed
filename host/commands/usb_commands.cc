#include "commands/usb_commands.h"

#include <string_view>

#include <util/text.h>

#include "base/limits.h"
#include "base/text_format.h"
#include "base/usage_error.h"
#include "commands/command.h"
#include "commands/command_words.h"
#include "commands/usb_description.h"

namespace {

using Clock = std::chrono::steady_clock;

/* How long leaving waits for cancelled transfers while none of them completes. */
constexpr std::chrono::seconds LEAVE_WAIT{5};

/* The largest transfer, in bytes: what a control transfer's length field holds. */
constexpr std::uint64_t MAX_TRANSFER = 0xffff;

/* How DATA is written, for the messages that show it. */
constexpr char const *DATA_FORM =
    "DATA, written hex: and pairs of hex digits (hex:0102), or - for none";

/* DATA: `hex:` and pairs of hex digits, or `-` for none; `what` names the OUT side. */
std::vector<unsigned char> parse_data(std::string const &word, std::string const &what) {
    // An empty payload has its own spelling; `hex:` with no digits after it is refused below.
    if (word == "-")
        return {};
    std::string_view const prefix = "hex:";
    std::string_view digits = word;
    bool well_formed = digits.substr(0, prefix.size()) == prefix;
    // Without the prefix nothing is removed, so a word shorter than the prefix cannot be cut past
    // its end.
    digits.remove_prefix(well_formed ? prefix.size() : 0);
    // Two digits make a byte, hence an even count and a limit of 2 * 65535 = 131070 digits. The
    // length is checked before the loop, so digits[i + 1] exists for every i the loop visits.
    well_formed = well_formed && !digits.empty() && digits.size() % 2 == 0 &&
                  digits.size() <= 2 * MAX_TRANSFER;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; well_formed && i < digits.size(); i += 2) {
        int const high = Orbeln::hex_digit_value(digits[i]);
        int const low = Orbeln::hex_digit_value(digits[i + 1]);
        // A bad pair still pushes a byte, but it also ends the loop, and the throw below discards
        // the vector. For `hex:0a10` the pairs give 0 * 16 + 10 = 10 and 1 * 16 + 0 = 16.
        well_formed = high >= 0 && low >= 0;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    if (!well_formed)
        throw Usage_error(what + " is OUT: it sends " + DATA_FORM + ", not '" +
                          cut_for_message(word) + "'");
    return bytes;
}

/*
 * LENGTH for IN, DATA for OUT: the two are written apart, so that neither is
 * taken for the other. `what` names where the direction comes from.
 */
void payload(Usb_transfer &t, std::string const &word, std::string const &what) {
    // The direction is read from `t`, so the caller must have set the request type, or the
    // transfer type and endpoint, before calling.
    if (!t.in()) {
        t.data = parse_data(word, what);
        return;
    }
    // Data written for an IN transfer gets a message that explains the direction, not one about a
    // bad number.
    if (word == "-" || word.rfind("hex:", 0) == 0)
        throw Usage_error(what + " is IN: it reads a LENGTH (decimal or 0x...), not '" +
                          cut_for_message(word) + "'");
    t.length = static_cast<std::uint16_t>(parse_number(word, "LENGTH", MAX_TRANSFER));
}

/*
 * The last words `timeout=MS` (the transfer's timeout) and `short-not-ok` or
 * `zero-packet` (the library's transfer flags), in either order, each once:
 * set in `t` and taken off `w`.
 */
Words take_options(Words w, Usb_transfer &t) {
    std::string_view const prefix = "timeout=";
    for (bool flag = false; w.size() > 1;) {
        std::string const &last = w.back();
        if (last.rfind(prefix, 0) == 0 && !t.timeout_ms) {
            t.timeout_ms = static_cast<unsigned>(
                parse_number(last.substr(prefix.size()), "timeout=MS", LONGEST_MS));
        } else if ((last == "short-not-ok" || last == "zero-packet") && !flag) {
            t.short_not_ok = last == "short-not-ok";
            t.zero_packet = !t.short_not_ok;
            flag = true;
        } else {
            break;
        }
        w.pop_back();
    }
    return w;
}

/* A flag that only the other direction has cannot mean what it says. */
void check_flags(Usb_transfer const &t, std::string const &what) {
    if (t.short_not_ok && !t.in())
        throw Usage_error(what + " is OUT: short-not-ok is a flag of IN transfers");
    if (t.zero_packet && t.in())
        throw Usage_error(what + " is IN: zero-packet is a flag of OUT transfers");
}

// Two digits whatever the value: 5 gives `0x05`.
std::string byte_text(std::uint8_t byte) {
    return "0x" + hex_text({byte});
}

/* EP: an endpoint address, 1 to 15 with 0x80 added for IN. */
std::uint8_t endpoint_of(std::string const &word) {
    std::uint64_t const ep = parse_number(word, "EP", 0xff);
    if ((ep & 0x7f) == 0 || (ep & 0x70) != 0)
        throw Usage_error("EP is an endpoint address: 1 to 15, 0x80 added for IN");
    return static_cast<std::uint8_t>(ep);
}

/* "0, 1": numbers joined. */
template <typename Numbers>
std::string list_text(Numbers const &numbers) {
    std::string text;
    for (unsigned n : numbers)
        text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

/* The device descriptor: GET_DESCRIPTOR (6) of type DEVICE (1), 18 bytes. */
Usb_transfer device_descriptor_request() {
    Usb_transfer t;
    // The top bit makes it IN; the zero bits below it mean a standard request to the device
    // itself.
    t.request_type = 0x80;
    t.request = 6;
    // The high byte is the descriptor type, the low byte the descriptor index, here 0.
    t.value = 0x0100;
    t.length = 18;
    return t;
}

// Pads with zeros to three digits, so 7 gives `007`. A longer number stays whole: the size test
// keeps the unsigned subtraction from wrapping round.
std::string three_digits(unsigned n) {
    std::string text = std::to_string(n);
    return std::string(text.size() < 3 ? 3 - text.size() : 0, '0') + text;
}

// High byte first, so 0x00ab gives `00ab` on a machine of either byte order.
std::string four_hex(std::uint16_t n) {
    return hex_text({static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xff)});
}

} // namespace

// Bus 1, address 12, vendor 0x1234 and product 0x00ab give `001:012 1234:00ab`.
std::string device_text(Usb_device_info const &d) {
    return three_digits(d.bus) + ':' + three_digits(d.address) + ' ' + four_hex(d.vendor) + ':' +
           four_hex(d.product);
}

// A completion of t3 with the bytes 1 and 2 reads `t3 complete status=COMPLETED length=2
// data=0102`; without data the line ends at `data=`.
std::string completion_text(Usb_completion const &c) {
    return "t" + std::to_string(c.tag) + " complete status=" + name_of(c.status) +
           " length=" + std::to_string(c.length) + " data=" + hex_text(c.data);
}

Usb_commands::Usb_commands(Backend_control &backend, Hosted::Entrypoint &ep,
                           std::function<bool()> file_ready)
    : _backend(backend), _ep(ep), _file_ready(std::move(file_ready)) {}

std::span<Command const> Usb_commands::commands() {
    using T = Usb_transfer::Type;
    static std::string const drain_summary =
        "handle events as the file turns ready until no\ntransfer is outstanding (default " +
        std::to_string(DEFAULT_WAIT_MS) + " ms)";
    static Command const table[] = {
        {"usb-devices",
         "list the USB devices, as lsusb does",
         0,
         0,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._devices(w, out); },
         EVERYWHERE,
         {},
         "USB commands (linux backend; numbers decimal or 0x...; DATA hex:HEX or -; a\n"
         "transfer's last words: timeout=MS, 0 none, and a FLAG, short-not-ok (IN:\n"
         "reading less is an error) or zero-packet (OUT: end with an empty packet)):"},
        {"usb-describe", "the device's descriptors, as lsusb -v prints them", 0, 0,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._describe(w, out); }},
        {"usb-string INDEX [LANGID]", "a string descriptor, decoded (LANGID: the first)", 1, 2,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._string(w, out); }},
        {"usb-config N", "make configuration N the active one", 1, 1,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._config(w, out); }},
        {"usb-claim IFACE", "claim an interface (detaching a kernel driver)", 1, 1,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._interface(w, true, out); }},
        {"usb-release IFACE", "release it (giving the kernel driver back)", 1, 1,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._interface(w, false, out); }},
        {"usb-altsetting IFACE ALT", "choose a claimed interface's alternate setting", 2, 2,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._altsetting(w, out); }},
        {"usb-clear-halt EP", "clear a halt (a STALL) on an endpoint", 1, 1,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._clear_halt(w, out); }},
        {"usb-reset", "reset the device", 0, 0,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._reset(w, out); }},
        {"usb-control [timeout=MS] [FLAG]", "ask the device for its device descriptor", 0, 2,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._control(w, out); }},
        {"usb-control REQTYPE REQUEST VALUE INDEX LENGTH|DATA [timeout=MS] "
         "[FLAG]",
         "a control transfer (REQTYPE 0x80 set: IN,\na LENGTH; else OUT, DATA)", 5, 7,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._control(w, out); }},
        {"usb-interrupt EP LENGTH|DATA [timeout=MS] [FLAG]",
         "an interrupt transfer (EP 0x80 set: IN, a LENGTH;\nelse OUT, DATA)", 2, 4,
         [](Usb_commands &u, Words const &w, std::ostream &out) {
             u._endpoint_transfer(w, T::INTERRUPT, out);
         }},
        {"usb-bulk EP LENGTH|DATA [timeout=MS] [FLAG]", "a bulk transfer", 2, 4,
         [](Usb_commands &u, Words const &w, std::ostream &out) {
             u._endpoint_transfer(w, T::BULK, out);
         }},
        {"usb-cancel tN", "cancel an outstanding transfer", 1, 1,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._cancel(w, out); }},
        {"usb-drain [TIMEOUT_MS]", drain_summary, 0, 1,
         [](Usb_commands &u, Words const &w, std::ostream &out) { u._drain(w, out); },
         NOT_IN_CONTROL, "a client waits by polling the file"},
    };
    return table;
}

// Spells the tags as _cancel() reads them, so a name from here can be given to `usb-cancel`.
std::vector<std::string> Usb_commands::outstanding_names() const {
    std::vector<std::string> names;
    for (std::uint64_t tag : _outstanding)
        names.push_back("t" + std::to_string(tag));
    return names;
}

std::vector<std::string> Usb_commands::endpoint_names() {
    std::vector<std::string> names;
    std::vector<Usb_endpoint_use> uses;
    if (Usb_device_access *const usb = _backend.usb(); usb && usb->endpoints(uses).ok())
        for (Usb_endpoint_use const &u : uses)
            names.push_back(byte_text(u.endpoint.address));
    return names;
}

namespace {

/* The descriptors of the device in use; none where there is no device or they cannot be read. */
std::optional<Usb_description> description_of(Backend_control &backend) {
    Usb_description d;
    Usb_device_access *const usb = backend.usb();
    if (!usb || !usb->describe(d).ok())
        return std::nullopt;
    return d;
}

/* The numbers of `settings` (interface numbers, or alternate settings of one), once each. */
std::vector<std::string> numbers_of(std::set<unsigned> const &numbers) {
    std::vector<std::string> names;
    for (unsigned n : numbers)
        names.push_back(std::to_string(n));
    return names;
}

} // namespace

std::vector<std::string> Usb_commands::interface_names() {
    return alternate_names_of(std::nullopt);
}

std::vector<std::string> Usb_commands::alternate_names(unsigned interface) {
    return alternate_names_of(interface);
}

/* Interface numbers of the active configuration, or with `interface` the settings of that one. */
std::vector<std::string> Usb_commands::alternate_names_of(std::optional<unsigned> interface) {
    std::optional<Usb_description> const d = description_of(_backend);
    std::set<unsigned> numbers;
    for (Usb_config_descriptor const &c : d ? d->configurations : decltype(d->configurations){})
        if (c.value == d->active_configuration)
            for (auto const &settings : c.interfaces)
                for (Usb_altsetting_descriptor const &s : settings)
                    if (!interface || s.number == *interface)
                        numbers.insert(interface ? s.alternate : s.number);
    return numbers_of(numbers);
}

std::vector<std::string> Usb_commands::configuration_names() {
    std::optional<Usb_description> const d = description_of(_backend);
    std::set<unsigned> values;
    for (Usb_config_descriptor const &c : d ? d->configurations : decltype(d->configurations){})
        values.insert(c.value);
    return numbers_of(values);
}

Usb_device_access *Usb_commands::_device(std::string const &what, std::ostream &out) {
    Usb_device_access *const usb = _backend.usb();
    if (!usb)
        _fail(what, "unsupported by this backend", out);
    return usb;
}

/* One line that names what failed and why. */
void Usb_commands::_fail(std::string const &what, std::string const &why, std::ostream &out) {
    out << what << ": " << why << '\n';
    _failed(why);
}

/* Counts a failure that a line has said. */
void Usb_commands::_failed(std::string const &why) {
    _failures++;
    _last_failure = why;
}

/* "t3 t5": the transfers outstanding, in their order. */
std::string Usb_commands::_outstanding_text() const {
    std::string text;
    for (std::uint64_t tag : _outstanding)
        text += (text.empty() ? "t" : " t") + std::to_string(tag);
    return text;
}

void Usb_commands::_devices(Words const &w, std::ostream &out) {
    Usb_device_access *const usb = _device(w[0], out);
    if (!usb)
        return;
    std::vector<Usb_device_info> const devices = usb->devices();
    if (devices.empty())
        out << "no USB devices\n";
    for (Usb_device_info const &d : devices) {
        out << "Bus " << three_digits(d.bus) << " Device " << three_digits(d.address) << ": ID "
            << four_hex(d.vendor) << ':' << four_hex(d.product);
        for (std::string const *name : {&d.manufacturer_name, &d.product_name})
            if (!name->empty())
                out << ' ' << shown_text(*name);
        out << '\n';
    }
}

/*
 * String `index` as the device gives it or, where it does not answer, as the
 * system keeps it from the enumeration, said to be that copy; nothing and
 * the device's error where there is neither.
 */
Usb_commands::String_answer Usb_commands::_string_of(Usb_device_access &usb, std::uint8_t index,
                                                     std::uint16_t langid) {
    String_answer answer;
    Usb_result const r = usb.string(index, langid, answer.text);
    if (r.ok())
        return answer;
    answer.error = r.error;
    answer.kernel_copy = usb.kernel_string(index, answer.text);
    return answer;
}

void Usb_commands::_describe(Words const &w, std::ostream &out) {
    Usb_device_access *const usb = _device(w[0], out);
    if (!usb)
        return;
    Usb_description d;
    if (Usb_result const r = usb->describe(d); !r.ok())
        return _fail(w[0], r.error, out);
    std::optional<std::uint16_t> status;
    /* Asked once the strings are: lsusb shows it last. */
    auto const text = description_text(d, [usb](std::uint8_t index) {
        String_answer const a = _string_of(*usb, index, 0);
        if (a.kernel_copy)
            return a.text + " (the kernel's copy; the device: " + a.error + ")";
        return a.error ? std::string("(unreadable: ") + a.error + ")" : a.text;
    });
    if (std::uint16_t s = 0; usb->device_status(s).ok())
        status = s;
    out << text << device_status_text(status);
}

void Usb_commands::_string(Words const &w, std::ostream &out) {
    auto const index = static_cast<std::uint8_t>(parse_number(w[1], "INDEX", 0xff));
    auto const langid =
        static_cast<std::uint16_t>(w.size() > 2 ? parse_number(w[2], "LANGID", 0xffff) : 0);
    if (index == 0 && w.size() > 2)
        throw Usage_error("INDEX 0 is the language table, in no language: no LANGID");
    std::string const what = w[0] + ' ' + std::to_string(index);
    Usb_device_access *const usb = _device(what, out);
    if (!usb)
        return;
    if (index == 0) {
        std::vector<std::uint16_t> langids;
        if (Usb_result const r = usb->languages(langids); !r.ok())
            return _fail(what, r.error, out);
        out << "string 0: languages";
        for (std::uint16_t langid : langids)
            out << " 0x" << four_hex(langid);
        out << '\n';
        return;
    }
    String_answer const a = _string_of(*usb, index, langid);
    if (a.error && !a.kernel_copy)
        return _fail(what, a.error, out);
    out << "string " << unsigned(index) << ": " << quoted(a.text);
    if (a.kernel_copy)
        out << " (the kernel's copy, read at enumeration; the device: " << a.error << ")";
    out << '\n';
}

/* Prints `done`, or names what failed and why. */
void Usb_commands::_answer(std::string const &what, Usb_result r, std::string const &done,
                           std::ostream &out) {
    if (r.ok())
        out << done << '\n';
    else
        _fail(what, r.error, out);
}

void Usb_commands::_config(Words const &w, std::ostream &out) {
    auto const value = static_cast<int>(parse_number(w[1], "N", 0xff));
    std::string const what = w[0] + ' ' + std::to_string(value);
    if (Usb_device_access *const usb = _device(what, out))
        _answer(what, usb->set_configuration(value), "configuration " + std::to_string(value), out);
}

void Usb_commands::_altsetting(Words const &w, std::ostream &out) {
    auto const interface = static_cast<unsigned>(parse_number(w[1], "IFACE", 0xff));
    auto const alternate = static_cast<unsigned>(parse_number(w[2], "ALT", 0xff));
    std::string const what =
        w[0] + ' ' + std::to_string(interface) + ' ' + std::to_string(alternate);
    if (!_check_target({interface, alternate, {}, {}}, what, out))
        return;
    if (Usb_device_access *const usb = _device(what, out))
        _answer(what, usb->set_altsetting(interface, alternate),
                "interface " + std::to_string(interface) + " alternate setting " +
                    std::to_string(alternate),
                out);
}

void Usb_commands::_clear_halt(Words const &w, std::ostream &out) {
    std::uint8_t const endpoint = endpoint_of(w[1]);
    std::string const what = w[0] + ' ' + byte_text(endpoint);
    if (!_check_target({{}, {}, endpoint, {}}, what, out))
        return;
    if (Usb_device_access *const usb = _device(what, out))
        _answer(what, usb->clear_halt(endpoint), "cleared halt " + byte_text(endpoint), out);
}

void Usb_commands::_reset(Words const &w, std::ostream &out) {
    if (Usb_device_access *const usb = _device(w[0], out))
        _answer(w[0], usb->reset(), "reset", out);
}

void Usb_commands::_interface(Words const &w, bool claim, std::ostream &out) {
    auto const interface = static_cast<unsigned>(parse_number(w[1], "IFACE", 0xff));
    std::string const what = w[0] + ' ' + std::to_string(interface);
    if (!_check_target({interface, {}, {}, {}}, what, out))
        return;
    Usb_device_access *const usb = _device(what, out);
    if (!usb)
        return;
    Usb_result const r = claim ? usb->claim(interface) : usb->release(interface);
    if (r.ok())
        out << (claim ? "claimed " : "released ") << interface << '\n';
    else
        _fail(what, r.error, out);
}

void Usb_commands::_control(Words const &words, std::ostream &out) {
    Usb_transfer t = device_descriptor_request();
    Words const w = take_options(words, t);
    if (w.size() > 1 && w.size() < 6)
        throw Usage_error(w.size() == 2 && words.size() == 2
                              ? "'" + cut_for_message(w[1]) +
                                    "' is no timeout=MS, short-not-ok or zero-packet"
                              : usage_message(w[0]));
    if (w.size() > 6)
        throw Usage_error(usage_message(w[0]));
    if (w.size() > 1) {
        t.request_type = static_cast<std::uint8_t>(parse_number(w[1], "REQTYPE", 0xff));
        t.request = static_cast<std::uint8_t>(parse_number(w[2], "REQUEST", 0xff));
        t.value = static_cast<std::uint16_t>(parse_number(w[3], "VALUE", 0xffff));
        t.index = static_cast<std::uint16_t>(parse_number(w[4], "INDEX", 0xffff));
        t.length = 0;
        payload(t, w[5], "REQTYPE " + byte_text(t.request_type));
    }
    check_flags(t, w.size() > 1 ? "REQTYPE " + byte_text(t.request_type) : w[0]);
    _submit(t, w[0], out);
}

void Usb_commands::_endpoint_transfer(Words const &words, Usb_transfer::Type type,
                                      std::ostream &out) {
    Usb_transfer t;
    t.type = type;
    Words const w = take_options(words, t);
    if (w.size() != 3)
        throw Usage_error(usage_message(w[0]));
    t.endpoint = endpoint_of(w[1]);
    payload(t, w[2], "EP " + byte_text(t.endpoint));
    check_flags(t, "EP " + byte_text(t.endpoint));
    std::string const what = w[0] + ' ' + byte_text(t.endpoint);
    if (!_check_target({{}, {}, t.endpoint, type}, what, out))
        return;
    _submit(t, what, out);
}

/*
 * The one check of what a command names, against the device's descriptors:
 * an interface of the active configuration (and, with `alternate`, a
 * setting of it), or an endpoint of a claimed interface's active setting
 * (and, with `type`, of that transfer type; the address gives the
 * direction). A name the device lacks is a usage error that lists what
 * there is. Without a device, or unconfigured, there is nothing to check
 * against: the command goes on to fail as the library answers. Descriptors
 * the device has but that cannot be read (malformed ones) fail the command
 * with the reason: false, and nothing is asked of the device.
 */
bool Usb_commands::_check_target(Target const &target, std::string const &what, std::ostream &out) {
    Usb_device_access *const usb = _backend.usb();
    if (!usb)
        return true;
    auto const unreadable = [&](Usb_result r) {
        if (std::string_view(r.error) == "LIBUSB_ERROR_NO_DEVICE")
            return true;
        _fail(what, r.error, out);
        return false;
    };
    if (target.interface) {
        Usb_description d;
        if (Usb_result const r = usb->describe(d); !r.ok())
            return unreadable(r);
        Usb_config_descriptor const *active = nullptr;
        for (Usb_config_descriptor const &c : d.configurations)
            if (c.value == d.active_configuration)
                active = &c;
        if (!active)
            return true;
        std::set<unsigned> interfaces;
        std::set<unsigned> alternates;
        for (auto const &settings : active->interfaces)
            for (Usb_altsetting_descriptor const &s : settings) {
                interfaces.insert(s.number);
                if (s.number == *target.interface)
                    alternates.insert(s.alternate);
            }
        std::string const configuration =
            "the active configuration " + std::to_string(active->value);
        if (!interfaces.count(*target.interface))
            throw Usage_error(what + ": " + configuration + " has no interface " +
                              std::to_string(*target.interface) + "; its interfaces are: " +
                              (interfaces.empty() ? "none" : list_text(interfaces)));
        if (target.alternate && !alternates.count(*target.alternate))
            throw Usage_error(what + ": interface " + std::to_string(*target.interface) + " of " +
                              configuration + " has no alternate setting " +
                              std::to_string(*target.alternate) +
                              "; its settings are: " + list_text(alternates));
    }
    if (!target.endpoint)
        return true;
    std::vector<Usb_endpoint_use> uses;
    if (Usb_result const r = usb->endpoints(uses); !r.ok())
        return unreadable(r);
    std::string there;
    Usb_endpoint_use const *found = nullptr;
    for (Usb_endpoint_use const &u : uses) {
        there += (there.empty() ? "" : ", ") + byte_text(u.endpoint.address) + ' ' +
                 name_of(u.endpoint.type()) + ((u.endpoint.address & 0x80) ? " IN" : " OUT") +
                 " (interface " + std::to_string(u.interface) + " setting " +
                 std::to_string(u.alternate) + ')';
        if (u.endpoint.address == *target.endpoint)
            found = &u;
    }
    if (there.empty())
        there = "none (usb-claim an interface first)";
    if (!found)
        throw Usage_error(what + ": no claimed interface's active setting has endpoint " +
                          byte_text(*target.endpoint) + "; the endpoints there are: " + there);
    if (!target.type)
        return true;
    char const *const wanted = name_of(*target.type);
    if (found->endpoint.type() != *target.type)
        throw Usage_error(what + ": endpoint " + byte_text(*target.endpoint) + " is " +
                          name_of(found->endpoint.type()) + ", not " + wanted +
                          "; the endpoints there are: " + there);
    return true;
}

void Usb_commands::_submit(Usb_transfer const &transfer, std::string const &what,
                           std::ostream &out) {
    Usb_device_access *const usb = _device(what, out);
    if (!usb)
        return;
    /* Each outstanding transfer holds its buffer: their number is bounded. */
    if (_outstanding.size() >= MAX_OUTSTANDING)
        return _fail(what,
                     "not submitted, " + std::to_string(MAX_OUTSTANDING) +
                         " transfers are outstanding, the most there may be "
                         "(usb-drain or usb-cancel first)",
                     out);
    std::uint64_t const tag = _next_transfer;
    Usb_result const r = usb->submit(transfer, tag);
    if (!r.ok())
        return _fail(what, std::string("not submitted ") + r.error, out);
    _next_transfer++;
    _outstanding.insert(tag);
    out << "submitted t" << tag << '\n';
}

/*
 * What a cancel finds, by the transfer's state: an outstanding one is asked
 * to end (`cancelling tN`); one asked before, or one that has completed, is
 * said to be so and is no failure; a number never submitted is a usage
 * error. A transfer the library has ended but whose completion the event
 * handling has not collected yet has completed too: its line comes then.
 */
void Usb_commands::_cancel(Words const &w, std::ostream &out) {
    std::string const &word = w[1];
    std::uint64_t tag = 0;
    if (!numbered_word(word, 't', tag))
        throw Usage_error("'" + cut_for_message(word) + "' is no transfer (t1, t2, ...)");
    std::string const what = w[0] + ' ' + word;
    Usb_device_access *const usb = _device(what, out);
    if (!usb)
        return;
    if (tag >= _next_transfer)
        throw Usage_error("no transfer " + cut_for_message(word) + " (" +
                          (_next_transfer == 1
                               ? std::string("none was submitted")
                               : "the last submitted is t" + std::to_string(_next_transfer - 1)) +
                          ")");
    if (!_outstanding.count(tag)) {
        out << word << " already complete\n";
        return;
    }
    if (_cancelled.count(tag)) {
        out << word << " cancel already asked\n";
        return;
    }
    Usb_result const r = usb->cancel(tag);
    if (r.ok()) {
        _cancelled.insert(tag);
        out << "cancelling " << word << '\n';
    } else if (std::string_view(r.error) == "LIBUSB_ERROR_NOT_FOUND") {
        out << word << " already complete\n";
    } else {
        _fail(what, r.error, out);
    }
}

void Usb_commands::handle_events(std::ostream &out) {
    _backend.handle_events();
    print_completions(out);
    out << "handled\n";
}

void Usb_commands::print_completions(std::ostream &out) {
    Usb_device_access *usb = _backend.usb();
    if (!usb)
        return;
    for (Usb_completion const &c : usb->take_completions()) {
        _outstanding.erase(c.tag);
        bool const cancelled = _cancelled.erase(c.tag) > 0;
        out << completion_text(c) << '\n';
        if (c.status == Usb_transfer_status::COMPLETED)
            _completed++;
        else if (!(cancelled && c.status == Usb_transfer_status::CANCELLED))
            _failed("t" + std::to_string(c.tag) + " complete status=" + name_of(c.status));
    }
}

void Usb_commands::_drain(Words const &w, std::ostream &out) {
    std::uint64_t const timeout_ms =
        w.size() > 1 ? parse_number(w[1], "TIMEOUT_MS", LONGEST_MS) : DEFAULT_WAIT_MS;
    if (!_device(w[0], out))
        return;
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    /* What completed before, in an event handling of the backend's own, comes first. */
    print_completions(out);
    while (!_outstanding.empty()) {
        auto const now = Clock::now();
        if (now >= deadline) {
            std::string const why = "timeout, " + std::to_string(_outstanding.size()) +
                                    " outstanding: " + _outstanding_text();
            out << why << '\n';
            return _failed(why);
        }
        if (_file_ready()) {
            _backend.handle_events();
            print_completions(out);
            continue;
        }
        _ep.wait_and_dispatch(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    out << "drained\n";
}

void Usb_commands::leave(std::ostream &out) {
    Usb_device_access *const usb = _backend.usb();
    if (!usb || _outstanding.empty())
        return;
    out << "leaving: cancelling " << _outstanding.size() << " outstanding: " << _outstanding_text()
        << '\n';
    /* Not marked cancelled: no user asked, so ending CANCELLED is a failure. */
    for (std::uint64_t tag : _outstanding)
        (void)usb->cancel(tag);
    /* Cancelled transfers end at the device's pace: waited for while they go on ending. */
    auto deadline = Clock::now() + LEAVE_WAIT;
    while (!_outstanding.empty() && Clock::now() < deadline) {
        std::size_t const before = _outstanding.size();
        _backend.handle_events();
        print_completions(out);
        if (_outstanding.size() < before)
            deadline = Clock::now() + LEAVE_WAIT;
        else
            _ep.wait_and_dispatch(std::chrono::milliseconds(20));
    }
    if (!_outstanding.empty()) {
        std::string const why = "leaving: " + std::to_string(_outstanding.size()) +
                                " did not end: " + _outstanding_text();
        out << why << '\n';
        _failed(why);
    }
    out.flush();
}
