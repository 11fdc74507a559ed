#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <backend_control.h>
#include <hosted/entrypoint.h>

#include "commands/command.h"

/*
 * vfs-host's USB commands, the entries of commands(), on the device the
 * backend uses (see Usb_device_access), plus the completions that
 * handle-events prints. Transfers are numbered t1, t2, ... in the order
 * they are submitted, and numbers are never reused. Where the backend has no
 * device to give (the simulated one), every well-formed USB command fails
 * in a line that names it, as a failure on a device does
 * (`usb-claim 0: unsupported by this backend`); a malformed one is a usage
 * error there too.
 *
 * Runs on the entrypoint's thread. `file_ready` answers whether the libusb
 * file is read-ready; it throws Usage_error when no such file is open. Each
 * command, and each call below that prints, is handed where its lines go.
 */
class Usb_commands {
public:
    Usb_commands(Backend_control &backend, Hosted::Entrypoint &ep,
                 std::function<bool()> file_ready);

    /* The forms of the USB commands, in the order help lists them. */
    static std::span<Command const> commands();

    /* The backend's event handling, then a line per transfer it completed. */
    void handle_events(std::ostream &out);

    /* Prints the completions the backend has collected, one line each. */
    void print_completions(std::ostream &out);

    /* Transfers submitted and not completed yet. */
    std::size_t outstanding() const { return _outstanding.size(); }

    /* Their names, as usb-cancel takes them: t1, t2, ... */
    std::vector<std::string> outstanding_names() const;

    /*
     * What the device in use offers a command to name, as the commands take
     * it, from its descriptors (nothing where there is no device): the
     * endpoints of the claimed interfaces' active settings ("0x81"), the
     * interfaces of the active configuration, the alternate settings of
     * `interface` there, the configurations' values.
     */
    std::vector<std::string> endpoint_names();
    std::vector<std::string> interface_names();
    std::vector<std::string> alternate_names(unsigned interface);
    std::vector<std::string> configuration_names();

    /* Transfers submitted so far, and of them those that ended COMPLETED. */
    std::uint64_t submitted() const { return _next_transfer - 1; }
    std::uint64_t completed() const { return _completed; }

    /*
     * USB commands that failed so far: refused by the backend, the device or
     * the library, not submitted, a transfer that ended other than COMPLETED
     * (a transfer the user cancelled may end CANCELLED; one cancelled when
     * the run leaves was not), or a drain whose timeout passed with
     * transfers outstanding.
     */
    std::uint64_t failures() const { return _failures; }

    /* What failed last, as its line says it: "t1 complete status=STALL", "LIBUSB_ERROR_IO". */
    std::string const &last_failure() const { return _last_failure; }

    /*
     * Leaving with transfers outstanding: cancels each, says so in one line,
     * and prints their completions as they come; a line names those that
     * have not ended after LEAVE_WAIT without one completing. Their ends
     * are failures: no user cancelled them.
     */
    void leave(std::ostream &out);

    /* The most transfers that may be outstanding at once; a further one is refused. */
    static constexpr std::size_t MAX_OUTSTANDING = 1024;

private:
    std::vector<std::string> alternate_names_of(std::optional<unsigned> interface);

    /* The backend's device; null where it has none, after a failure line that names `what`. */
    Usb_device_access *_device(std::string const &what, std::ostream &out);

    /* A string's text, or the error that kept the device from giving it. */
    struct String_answer {
        std::string text;
        char const *error = nullptr;
        bool kernel_copy = false; /* the device did not answer: `text` is the system's copy */
    };
    static String_answer _string_of(Usb_device_access &usb, std::uint8_t index,
                                    std::uint16_t langid);

    void _devices(Words const &w, std::ostream &out);
    void _describe(Words const &w, std::ostream &out);
    void _string(Words const &w, std::ostream &out);
    void _config(Words const &w, std::ostream &out);
    void _altsetting(Words const &w, std::ostream &out);
    void _clear_halt(Words const &w, std::ostream &out);
    void _reset(Words const &w, std::ostream &out);
    /* What a command names on the device: an interface (and a setting of it), or an endpoint. */
    struct Target {
        std::optional<unsigned> interface;
        std::optional<unsigned> alternate;
        std::optional<std::uint8_t> endpoint;
        std::optional<Usb_transfer::Type> type; /* the endpoint's, for a transfer */
    };
    [[nodiscard]] bool _check_target(Target const &target, std::string const &what,
                                     std::ostream &out);
    void _answer(std::string const &what, Usb_result r, std::string const &done, std::ostream &out);
    void _interface(Words const &w, bool claim, std::ostream &out);
    void _control(Words const &w, std::ostream &out);
    void _endpoint_transfer(Words const &w, Usb_transfer::Type type, std::ostream &out);
    void _submit(Usb_transfer const &transfer, std::string const &what, std::ostream &out);
    void _cancel(Words const &w, std::ostream &out);
    void _drain(Words const &w, std::ostream &out);
    void _fail(std::string const &what, std::string const &why, std::ostream &out);
    void _failed(std::string const &why);
    std::string _outstanding_text() const;

    Backend_control &_backend;
    Hosted::Entrypoint &_ep;
    std::function<bool()> const _file_ready;
    std::uint64_t _next_transfer = 1;
    std::set<std::uint64_t> _outstanding;
    std::set<std::uint64_t> _cancelled; /* outstanding transfers the user cancelled */
    std::uint64_t _completed = 0;
    std::uint64_t _failures = 0;
    std::string _last_failure;
};

/* "001:002 1234:5678": bus, address, vendor and product id. */
std::string device_text(Usb_device_info const &device);

/* `tN complete status=STATUS length=N data=HEX` */
std::string completion_text(Usb_completion const &c);
