#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

/* What a host sets before the first init of a backend. */
struct Backend_settings {
    /* How long init waits until the device is plugged (0: at once). */
    std::chrono::milliseconds device_delay{0};

    /* Rhythm of I/O events from the device thread; no rhythm when either is 0. */
    std::chrono::milliseconds io_interval{0};
    unsigned io_events = 0;

    /* "VID:PID" of the device to use; empty: the first that appears. */
    std::string usb_device;

    /* I/O events back to back from the device thread, without end, in place of the rhythm. */
    bool io_flood = false;
};

/* A USB device as the backend sees it on the bus. */
struct Usb_device_info {
    unsigned bus = 0;
    unsigned address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    /* The product string, empty where the device has none or it cannot be read. */
    std::string product_name;
    /* The manufacturer string, the same way. */
    std::string manufacturer_name;
};

/* A device that arrived or left. */
struct Usb_hotplug {
    bool arrived;
    Usb_device_info device;
};

/* The transfer types of USB, as an endpoint's attributes give them (usb_enumerations.def). */
enum class Usb_endpoint_type {
#define USB_ENDPOINT_TYPE(NAME, name) NAME,
#include <usb_enumerations.def>
};

/* The type's name as messages write it: "bulk". */
inline char const *name_of(Usb_endpoint_type type) {
    static constexpr char const *names[] = {
#define USB_ENDPOINT_TYPE(NAME, name) #name,
#include <usb_enumerations.def>
    };
    return names[static_cast<std::size_t>(type)];
}

/* A transfer a host submits to the device in use. */
struct Usb_transfer {
    /* Control, interrupt or bulk. */
    using Type = Usb_endpoint_type;

    Type type = Type::CONTROL;

    /* Interrupt and bulk: the endpoint, 0x80 set for IN. Control: 0. */
    std::uint8_t endpoint = 0;

    /* Control: the setup packet, request_type 0x80 set for IN. */
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;

    /* IN: how many bytes to read. OUT: the bytes to send. */
    std::uint16_t length = 0;
    std::vector<unsigned char> data;

    /* Milliseconds until it ends as TIMED_OUT, 0 for never; none: 2000 for control, else never. */
    std::optional<unsigned> timeout_ms;

    /* The library's transfer flags: IN that reads less than `length` ends as an error ... */
    bool short_not_ok = false;
    /* ... and OUT whose length is a multiple of the packet size ends with a packet of none. */
    bool zero_packet = false;

    bool in() const { return ((type == Type::CONTROL ? request_type : endpoint) & 0x80) != 0; }
};

/* The USB library's transfer states, with its values (usb_enumerations.def). */
enum class Usb_transfer_status {
#define USB_TRANSFER_STATUS(NAME) NAME,
#include <usb_enumerations.def>
};

/* The state's name as the USB library spells it, without its prefix: "COMPLETED". */
inline char const *name_of(Usb_transfer_status status) {
    static constexpr char const *names[] = {
#define USB_TRANSFER_STATUS(NAME) #NAME,
#include <usb_enumerations.def>
    };
    auto const index = static_cast<std::size_t>(status);
    return index < std::size(names) ? names[index] : "UNKNOWN";
}

/* How a submitted transfer ended. */
struct Usb_completion {
    std::uint64_t tag; /* as given to `submit` */
    Usb_transfer_status status;
    std::size_t length;              /* bytes transferred */
    std::vector<unsigned char> data; /* IN: the bytes received; OUT: empty */
};

/* An endpoint descriptor, as the library parsed it; class-specific descriptors after it as bytes.
 */
struct Usb_endpoint_descriptor {
    std::uint8_t address = 0;    /* 0x80 set for IN */
    std::uint8_t attributes = 0; /* the transfer type in bits 0-1 */
    std::uint16_t max_packet_size = 0;
    std::uint8_t interval = 0;
    std::vector<unsigned char> extra;

    Usb_endpoint_type type() const { return static_cast<Usb_endpoint_type>(attributes & 3); }
};

/* One alternate setting of an interface. */
struct Usb_altsetting_descriptor {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t interface_class = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::uint8_t string_index = 0;
    std::vector<Usb_endpoint_descriptor> endpoints;
    std::vector<unsigned char> extra;
};

/* A configuration: its interfaces, each a list of its alternate settings. */
struct Usb_config_descriptor {
    std::uint16_t total_length = 0;
    std::uint8_t value = 0;
    std::uint8_t string_index = 0;
    std::uint8_t attributes = 0;
    std::uint8_t max_power = 0; /* in units of 2 mA (of 8 mA for SuperSpeed) */
    std::vector<std::vector<Usb_altsetting_descriptor>> interfaces;
    std::vector<unsigned char> extra;
};

/* The descriptors of the device in use, as the library holds them. */
struct Usb_description {
    Usb_device_info device;
    std::uint16_t usb_version = 0; /* BCD */
    std::uint8_t device_class = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::uint8_t max_packet_size0 = 0;
    std::uint16_t device_version = 0; /* BCD */
    std::uint8_t manufacturer_index = 0;
    std::uint8_t product_index = 0;
    std::uint8_t serial_index = 0;
    std::vector<Usb_config_descriptor> configurations;
    int active_configuration = 0; /* its value; 0: unconfigured */
};

/* An endpoint a transfer may name: of a claimed interface's active setting. */
struct Usb_endpoint_use {
    unsigned interface;
    unsigned alternate;
    Usb_endpoint_descriptor endpoint;
};

/* What a request to the device gave: success, or the USB library's error name. */
struct [[nodiscard]] Usb_result {
    char const *error = nullptr; /* static text, e.g. "LIBUSB_ERROR_NO_DEVICE" */

    bool ok() const { return !error; }
};

/*
 * The USB device a backend uses, for hosts that talk to it directly. Every
 * operation runs on the entrypoint's thread. The device in use is the one
 * the last init waited for; while none is present, requests to it give
 * LIBUSB_ERROR_NO_DEVICE.
 */
class Usb_device_access {
public:
    virtual ~Usb_device_access() = default;

    /* Every USB device on the system, in bus and address order. */
    virtual std::vector<Usb_device_info> devices() = 0;

    /* Claims an interface, detaching a kernel driver that holds it. */
    virtual Usb_result claim(unsigned interface) = 0;

    /* Releases a claimed interface, giving a detached kernel driver back. */
    virtual Usb_result release(unsigned interface) = 0;

    /*
     * Submits a transfer marked with `tag`. Once submitted, its completion
     * comes exactly once, from `handle_events`, also when it is cancelled or
     * the device leaves.
     */
    virtual Usb_result submit(Usb_transfer const &transfer, std::uint64_t tag) = 0;

    /* Asks for the transfer marked `tag` to end early, as CANCELLED. */
    virtual Usb_result cancel(std::uint64_t tag) = 0;

    /* The descriptors of the device in use. */
    virtual Usb_result describe(Usb_description &description) = 0;

    /*
     * String descriptor `index` in language `langid` (0: the device's first
     * language), decoded to UTF-8. Bounded by the control transfers' timeout.
     */
    virtual Usb_result string(std::uint8_t index, std::uint16_t langid, std::string &text) = 0;

    /*
     * The language table (string descriptor 0): the LANGIDs the device's
     * strings come in. Answered by every backend that cannot ask: NOT_SUPPORTED.
     */
    virtual Usb_result languages(std::vector<std::uint16_t> &) {
        return {"LIBUSB_ERROR_NOT_SUPPORTED"};
    }

    /*
     * The copy of string `index` that the system read from the device when
     * it was enumerated, where it keeps one (the manufacturer, product and
     * serial strings); no request reaches the device. Answered by every
     * backend without such a copy: false.
     */
    virtual bool kernel_string(std::uint8_t, std::string &) { return false; }

    /*
     * The device's status (GET_STATUS to the device: bit 0 self powered,
     * bit 1 remote wakeup enabled). Answered by every backend that cannot
     * ask: NOT_SUPPORTED.
     */
    virtual Usb_result device_status(std::uint16_t &) { return {"LIBUSB_ERROR_NOT_SUPPORTED"}; }

    /*
     * The endpoints of the claimed interfaces' active settings, into
     * `endpoints`; NO_DEVICE while no device is present.
     */
    virtual Usb_result endpoints(std::vector<Usb_endpoint_use> &endpoints) = 0;

    /* Makes configuration `value` the active one (interfaces claimed are released first). */
    virtual Usb_result set_configuration(int value) = 0;

    /* Makes `alternate` the active setting of claimed interface `interface`. */
    virtual Usb_result set_altsetting(unsigned interface, unsigned alternate) = 0;

    /* Clears a halt (a STALL) on `endpoint`. */
    virtual Usb_result clear_halt(std::uint8_t endpoint) = 0;

    /* Resets the device; NOT_FOUND when it then has to be found again (it re-enumerated). */
    virtual Usb_result reset() = 0;

    /* The completions since the last call, in the order they came. */
    virtual std::vector<Usb_completion> take_completions() = 0;

    /* The arrivals and departures since the last call, in the order they came. */
    virtual std::vector<Usb_hotplug> take_hotplug() = 0;
};

/*
 * The controls a host has over the USB backend it loaded. Each backend
 * library exports `orbeln_usb_backend_control`, returning its one instance.
 */
class Backend_control {
public:
    virtual ~Backend_control() = default;

    virtual char const *name() const = 0;

    /* Takes effect for the next init. */
    virtual void configure(Backend_settings const &settings) = 0;

    /*
     * Raises one I/O event now; false when nothing was raised: no device is
     * plugged yet, or the backend makes no events up at all.
     */
    virtual bool raise_io_event() = 0;

    /* Whether raise_io_event can raise at all, once a device is plugged. */
    virtual bool makes_up_events() const = 0;

    /*
     * The backend's event handling, on the entrypoint's thread: handles what
     * is pending and clears libusb_orbeln_backend_signaling.
     */
    virtual void handle_events() = 0;

    /*
     * When the backend last raised its capability, for hosts that measure
     * the time from a raise to the readiness they see; the epoch of the
     * steady clock when it has not raised yet.
     */
    virtual std::chrono::steady_clock::time_point last_raise() const = 0;

    /*
     * How many times the backend raised its capability since the last
     * shutdown. A raise is counted just before its signal is submitted: a
     * host that reads fewer than a rhythm's events has the next one to come.
     */
    virtual std::size_t raises() const = 0;

    /* The device the backend uses; null where it has no real one (the simulated backend). */
    virtual Usb_device_access *usb() = 0;

    /* Stops the backend's threads and drops every capability it keeps. */
    virtual void shutdown() = 0;
};

extern "C" Backend_control &orbeln_usb_backend_control();
