#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <backend_log.h>
#include <usb_device_input.h>
#include <usb_devices.h>
#include <usb_session.h>

/* One transfer in flight: where its completion goes, and its buffer. */
struct Usb_session::Request {
    Usb_session &session;
    // Stays valid while the transfer is in flight: a std::list does not move its entries, and
    // _close_unused keeps an entry whose in_flight is not zero.
    Open_device &device;
    // The caller's name for the transfer: the key in _transfers, which `cancel` looks up, and
    // copied into the completion.
    std::uint64_t tag;
    // Kept because the callback copies data out of the buffer for IN transfers only.
    bool in;
    // libusb holds a raw pointer into this storage, so it must not be resized or freed between
    // submission and completion.
    std::vector<unsigned char> buffer;
};

/* The enumerations a host sees have the library's values. */
#define USB_TRANSFER_STATUS(NAME)                                                                  \
    static_assert(int(Usb_transfer_status::NAME) == LIBUSB_TRANSFER_##NAME);
#define USB_ENDPOINT_TYPE(NAME, name)                                                              \
    static_assert(int(Usb_endpoint_type::NAME) == LIBUSB_TRANSFER_TYPE_##NAME);
#include <usb_enumerations.def>

namespace {

/* How long the end of a session waits for cancelled transfers while none of them ends. */
constexpr std::chrono::seconds DRAIN_STALL{2};

/* Without a timeout of their own, control transfers end as TIMED_OUT after this; others never. */
constexpr unsigned CONTROL_TIMEOUT_MS = 2000;

/* How long GET_STATUS may take: a request without data stage, which a device answers at once. */
constexpr unsigned STATUS_TIMEOUT_MS = 500;

/*
 * A submission refused with an I/O error under umockdev (which sets
 * UMOCKDEV_DIR): an ioctl recording refuses a URB that differs from the
 * recorded one, its flags included, and a device node without a recording
 * refuses every URB.
 */
constexpr char const *REPLAY_SUBMIT_IO =
    "LIBUSB_ERROR_IO (under umockdev: an ioctl recording refuses a transfer whose flags "
    "differ from the recorded one's, e.g. SHORT_NOT_OK, which the words short-not-ok and "
    "zero-packet set; a device without a recording refuses every transfer)";

// Declared noreturn because the constructor goes on after its error checks as if they had passed.
// Whatever the constructor has set up must be undone before this call.
[[noreturn]] void no_usb_support(std::string const &why) {
    backend_log_error("linux backend: no USB support on this system (" + why + ")");
    throw Usb_unavailable();
}

// A null error means success. Otherwise it points to libusb's constant name for the code, such as
// LIBUSB_ERROR_BUSY, which nobody has to free.
Usb_result result_of(int err) {
    return {err == LIBUSB_SUCCESS ? nullptr : libusb_error_name(err)};
}

} // namespace

Usb_session::Usb_session(std::optional<Usb_device_filter> filter,
                         std::vector<Usb_completion> &completions)
    : _filter(filter), _completions(completions) {
    int const err = libusb_init(&_ctx);
    if (err != LIBUSB_SUCCESS)
        no_usb_support(std::string("libusb_init: ") + libusb_error_name(err));

    /* From here on the destructor does not run: undo by hand. */
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        libusb_exit(_ctx);
        no_usb_support("libusb offers no hotplug events");
    }
    /* Every device, so that arrivals, departures and skipped devices can be told. */
    auto const events = static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    // With LIBUSB_HOTPLUG_ENUMERATE, libusb calls _hotplug for the devices already present before
    // this returns. The session can thus have a device open when construction ends, and the
    // members the callback uses must be initialised by now.
    int const reg = libusb_hotplug_register_callback(
        _ctx, events, LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, _hotplug, this, &_hotplug_handle);
    if (reg != LIBUSB_SUCCESS) {
        // The enumeration may have opened a device by now. Nothing can be claimed or in flight
        // yet, so closing the bare handle is enough.
        for (Open_device &d : _devices)
            libusb_close(d.handle);
        libusb_exit(_ctx);
        no_usb_support(std::string("hotplug registration: ") + libusb_error_name(reg));
    }
}

// The order matters: draining needs the context and the open handles, and closing a handle needs
// the context. Draining handles events and may still run the hotplug callback, so the list is
// walked only after the callback is deregistered.
Usb_session::~Usb_session() {
    _drain();
    libusb_hotplug_deregister_callback(_ctx, _hotplug_handle);
    for (Open_device &d : _devices)
        _close(d);
    libusb_exit(_ctx);
}

std::string Usb_session::wanted() const {
    if (!_filter)
        return "any USB device";
    // Several devices can share a vendor and product id, while a bus location names a single one,
    // hence the article.
    return (std::holds_alternative<Usb_id>(_filter->wanted) ? "USB device " : "the USB device ") +
           _filter->text();
}

void Usb_session::handle_events() {
    // A zero timeout makes libusb handle what is ready and return at once.
    timeval zero{0, 0};
    libusb_handle_events_timeout_completed(_ctx, &zero, nullptr);
    // Must come after the event handling, never inside a callback: erasing an entry there could
    // pull it from under code that still uses it. By now the callbacks have updated `present` and
    // `in_flight`.
    _close_unused();
}

int Usb_session::_hotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                          void *session) {
    auto &self = *static_cast<Usb_session *>(session);
    bool const arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
    // Recorded for every device, whether or not it matches the filter or can be opened, and before
    // the session acts on it.
    self._hotplug_events.push_back({arrived, ::describe(device)});
    if (arrived)
        self._arrived(device);
    else
        self._left(device);
    return 0; /* stay subscribed */
}

void Usb_session::_arrived(libusb_device *device) {
    // While a device is in use, other arrivals are neither opened nor listed as skipped. They are
    // not looked at again when that device leaves; only a new arrival is.
    if (device_open())
        return;
    Usb_device_info const info = ::describe(device);
    if (_filter && !_filter->matches(info)) {
        _skipped.push_back("linux backend: skipped USB device " + device_name(info) + " (not " +
                           _filter->text() + ")");
        return;
    }
    libusb_device_handle *handle = nullptr;
    int const err = libusb_open(device, &handle);
    if (err != LIBUSB_SUCCESS) {
        backend_log_error("linux backend: cannot open USB device " +
                          id_text(info.vendor, info.product) + " (" + libusb_error_name(err) + ")");
        // A device that cannot be opened is logged and passed over, so a later matching arrival
        // can still be taken.
        return;
    }
    // Appended last because `device_open` and the operations use the back of the list. Entries
    // before it are departed devices whose transfers have yet to end.
    _devices.push_back({handle, 0, true, {}, {}});
}

// Only marks the entry. Its transfers still refer to the handle and the entry, so closing is left
// to _close_unused. A device that was never opened matches nothing here.
void Usb_session::_left(libusb_device *device) {
    for (Open_device &d : _devices)
        if (libusb_get_device(d.handle) == device)
            d.present = false;
}

// Gives the interface back to its kernel driver only if `claim` detached one. The release must
// come first, since the driver cannot bind while the interface is claimed. On failure the entry
// stays in `claimed`, which callers that loop must allow for.
int Usb_session::_release(Open_device &device, unsigned interface) {
    int const err = libusb_release_interface(device.handle, static_cast<int>(interface));
    if (err != LIBUSB_SUCCESS)
        return err;
    auto const it = device.claimed.find(interface);
    if (it != device.claimed.end() && it->second)
        libusb_attach_kernel_driver(device.handle, static_cast<int>(interface));
    if (it != device.claimed.end())
        device.claimed.erase(it);
    return LIBUSB_SUCCESS;
}

void Usb_session::_close(Open_device &device) {
    // A failed release, usual when the device is unplugged, leaves its entry in the map. Erasing
    // it here is what lets the loop end.
    while (!device.claimed.empty())
        if (_release(device, device.claimed.begin()->first) != LIBUSB_SUCCESS)
            device.claimed.erase(device.claimed.begin());
    libusb_close(device.handle);
}

void Usb_session::_close_unused() {
    for (auto it = _devices.begin(); it != _devices.end();) {
        if (it->present || it->in_flight > 0) {
            ++it;
            continue;
        }
        _close(*it);
        // `erase` returns the next entry, so the loop must not advance the iterator itself in this
        // branch.
        it = _devices.erase(it);
    }
}

std::vector<Usb_device_info> Usb_session::devices() {
    return list_usb_devices(*_ctx, device_open() ? _devices.back().handle : nullptr);
}

Usb_result Usb_session::claim(unsigned interface) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    Open_device &device = _devices.back();
    int const number = static_cast<int>(interface);
    /*
     * A kernel driver is detached only where the system says one holds the
     * interface; where it cannot say (an emulated device), the claim is tried
     * as it is.
     */
    bool const detach = libusb_kernel_driver_active(device.handle, number) == 1;
    if (detach) {
        if (int const err = libusb_detach_kernel_driver(device.handle, number);
            err != LIBUSB_SUCCESS)
            return result_of(err);
    }
    int const err = libusb_claim_interface(device.handle, number);
    if (err != LIBUSB_SUCCESS) {
        // The claim failed after the driver was detached: it is attached again, so that the
        // interface is not left without a driver.
        if (detach)
            libusb_attach_kernel_driver(device.handle, number);
        return result_of(err);
    }
    // The flag tells _release whether a kernel driver has to be attached again.
    device.claimed[interface] = detach;
    return {};
}

Usb_result Usb_session::release(unsigned interface) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    return result_of(_release(_devices.back(), interface));
}

Usb_result Usb_session::submit(Usb_transfer const &t, std::uint64_t tag) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    Open_device &device = _devices.back();
    bool const in = t.in();
    std::size_t const payload = in ? t.length : t.data.size();

    std::unique_ptr<Request> request(new Request{*this, device, tag, in, {}});
    std::unique_ptr<libusb_transfer, void (*)(libusb_transfer *)> transfer(libusb_alloc_transfer(0),
                                                                           libusb_free_transfer);
    if (!transfer)
        return result_of(LIBUSB_ERROR_NO_MEM);

    std::vector<unsigned char> &buffer = request->buffer;
    int const length = static_cast<int>(payload);
    if (t.type == Usb_transfer::Type::CONTROL) {
        buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + payload);
        libusb_fill_control_setup(buffer.data(), t.request_type, t.request, t.value, t.index,
                                  static_cast<std::uint16_t>(payload));
        if (!in)
            std::copy(t.data.begin(), t.data.end(), buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
        libusb_fill_control_transfer(transfer.get(), device.handle, buffer.data(), _completed,
                                     request.get(), t.timeout_ms.value_or(CONTROL_TIMEOUT_MS));
    } else {
        buffer = in ? std::vector<unsigned char>(payload) : t.data;
        auto const fill = t.type == Usb_transfer::Type::INTERRUPT ? libusb_fill_interrupt_transfer
                                                                  : libusb_fill_bulk_transfer;
        fill(transfer.get(), device.handle, t.endpoint, buffer.data(), length, _completed,
             request.get(), t.timeout_ms.value_or(0));
    }
    if (t.short_not_ok)
        transfer->flags |= LIBUSB_TRANSFER_SHORT_NOT_OK;
    if (t.zero_packet)
        transfer->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    int const err = libusb_submit_transfer(transfer.get());
    if (err == LIBUSB_ERROR_IO && std::getenv("UMOCKDEV_DIR"))
        return {REPLAY_SUBMIT_IO};
    if (err != LIBUSB_SUCCESS)
        return result_of(err);

    device.in_flight++;
    _transfers[tag] = transfer.get();
    request.release();
    transfer.release();
    return {};
}

Usb_result Usb_session::cancel(std::uint64_t tag) {
    auto const it = _transfers.find(tag);
    if (it == _transfers.end())
        return result_of(LIBUSB_ERROR_NOT_FOUND);
    // This only asks for cancellation. The transfer stays in _transfers until _completed runs, and
    // its status may be another than CANCELLED if it ended first.
    return result_of(libusb_cancel_transfer(it->second));
}

void Usb_session::_completed(libusb_transfer *transfer) {
    std::unique_ptr<Request> request(static_cast<Request *>(transfer->user_data));
    Usb_session &self = request->session;
    self._transfers.erase(request->tag);
    request->device.in_flight--;

    bool const control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
    std::size_t const capacity = request->buffer.size() - (control ? LIBUSB_CONTROL_SETUP_SIZE : 0);
    std::size_t const length = received_bytes(transfer->actual_length, capacity);
    Usb_completion done{
        request->tag, static_cast<Usb_transfer_status>(transfer->status), length, {}};
    if (request->in) {
        unsigned char const *data =
            control ? libusb_control_transfer_get_data(transfer) : transfer->buffer;
        done.data.assign(data, data + length);
    }
    self._completions.push_back(std::move(done));
    libusb_free_transfer(transfer);
}

Usb_result Usb_session::describe(Usb_description &d) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle *const handle = _devices.back().handle;
    libusb_device *const device = libusb_get_device(handle);
    libusb_device_descriptor desc{};
    if (int const err = libusb_get_device_descriptor(device, &desc); err != LIBUSB_SUCCESS)
        return result_of(err);
    d = {::describe(device),
         desc.bcdUSB,
         desc.bDeviceClass,
         desc.bDeviceSubClass,
         desc.bDeviceProtocol,
         desc.bMaxPacketSize0,
         desc.bcdDevice,
         desc.iManufacturer,
         desc.iProduct,
         desc.iSerialNumber,
         {},
         0};
    for (std::uint8_t i = 0; i < desc.bNumConfigurations; ++i) {
        libusb_config_descriptor *config = nullptr;
        if (int const err = libusb_get_config_descriptor(device, i, &config); err != LIBUSB_SUCCESS)
            return result_of(err);
        Usb_result const checked = checked_config(*config, d.configurations.emplace_back());
        libusb_free_config_descriptor(config);
        if (!checked.ok())
            return checked;
    }
    libusb_get_configuration(handle, &d.active_configuration);
    return {};
}

Usb_result Usb_session::string(std::uint8_t index, std::uint16_t langid, std::string &text) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle *const handle = _devices.back().handle;
    unsigned char buffer[255];
    auto request = [&](std::uint8_t i, std::uint16_t language, std::uint16_t length) {
        return libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                       static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | i),
                                       language, buffer, length, CONTROL_TIMEOUT_MS);
    };
    if (langid == 0) {
        /* The language table: its first entry follows the two header bytes. */
        int const got = request(0, 0, 4);
        if (got < 0)
            return result_of(got);
        if (Usb_result const r = first_language({buffer, 4}, got, langid); !r.ok())
            return r;
    }
    int const got = request(index, langid, sizeof(buffer));
    if (got < 0)
        return result_of(got);
    return string_text(buffer, got, text);
}

Usb_result Usb_session::languages(std::vector<std::uint16_t> &langids) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    unsigned char buffer[255];
    int const got = libusb_control_transfer(_devices.back().handle, LIBUSB_ENDPOINT_IN,
                                            LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8, 0,
                                            buffer, sizeof(buffer), CONTROL_TIMEOUT_MS);
    if (got < 0)
        return result_of(got);
    return languages_of(buffer, got, langids);
}

bool Usb_session::kernel_string(std::uint8_t index, std::string &text) {
    if (!device_open() || index == 0)
        return false;
    libusb_device *const device = libusb_get_device(_devices.back().handle);
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS)
        return false;
    Kernel_strings const kernel =
        ::kernel_strings(libusb_get_bus_number(device), libusb_get_device_address(device));
    for (auto const &[at, copy] :
         {std::pair{desc.iManufacturer, &kernel.manufacturer},
          std::pair{desc.iProduct, &kernel.product}, std::pair{desc.iSerialNumber, &kernel.serial}})
        if (at == index && !copy->empty()) {
            text = *copy;
            return true;
        }
    return false;
}

Usb_result Usb_session::device_status(std::uint16_t &status) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    unsigned char bytes[2];
    int const got = libusb_control_transfer(_devices.back().handle, LIBUSB_ENDPOINT_IN,
                                            LIBUSB_REQUEST_GET_STATUS, 0, 0, bytes, sizeof(bytes),
                                            STATUS_TIMEOUT_MS);
    if (got < 0)
        return result_of(got);
    if (got != 2)
        return result_of(LIBUSB_ERROR_IO);
    status = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    return {};
}

Usb_result Usb_session::endpoints(std::vector<Usb_endpoint_use> &uses) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    Open_device &device = _devices.back();
    uses.clear();
    libusb_config_descriptor *active = nullptr;
    if (int const err =
            libusb_get_active_config_descriptor(libusb_get_device(device.handle), &active);
        err != LIBUSB_SUCCESS)
        return err == LIBUSB_ERROR_NOT_FOUND ? Usb_result{} : result_of(err); /* unconfigured */
    Usb_config_descriptor config;
    Usb_result const checked = checked_config(*active, config);
    libusb_free_config_descriptor(active);
    if (!checked.ok())
        return checked;
    uses = endpoint_uses(config, device.claimed, device.alternates);
    return {};
}

Usb_result Usb_session::set_configuration(int value) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    Open_device &device = _devices.back();
    // libusb refuses to change the configuration while interfaces are claimed. The claims are gone
    // afterwards even if the change fails, so callers have to claim again.
    while (!device.claimed.empty())
        if (_release(device, device.claimed.begin()->first) != LIBUSB_SUCCESS)
            device.claimed.erase(device.claimed.begin());
    device.alternates.clear();
    return result_of(libusb_set_configuration(device.handle, value));
}

Usb_result Usb_session::set_altsetting(unsigned interface, unsigned alternate) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    Open_device &device = _devices.back();
    int const err = libusb_set_interface_alt_setting(device.handle, static_cast<int>(interface),
                                                     static_cast<int>(alternate));
    // Recorded only on success, because `endpoints` picks the alternate setting from this map.
    if (err == LIBUSB_SUCCESS)
        device.alternates[interface] = alternate;
    return result_of(err);
}

Usb_result Usb_session::clear_halt(std::uint8_t endpoint) {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    return result_of(libusb_clear_halt(_devices.back().handle, endpoint));
}

Usb_result Usb_session::reset() {
    if (!device_open())
        return result_of(LIBUSB_ERROR_NO_DEVICE);
    Open_device &device = _devices.back();
    /* A reset puts every interface back to its first setting. */
    device.alternates.clear();
    return result_of(libusb_reset_device(device.handle));
}

std::vector<Usb_hotplug> Usb_session::take_hotplug() {
    // Hands over the events gathered so far and leaves an empty list, so each event is reported
    // once.
    return std::exchange(_hotplug_events, {});
}

std::vector<std::string> Usb_session::take_skipped() {
    return std::exchange(_skipped, {});
}

void Usb_session::_drain() {
    // Cancelling does not run _completed by itself; that happens during event handling below. The
    // map therefore does not change under this loop.
    for (auto const &[tag, t] : _transfers)
        libusb_cancel_transfer(t);
    /*
     * Cancelled transfers end at the device's pace: waited for as long as
     * they go on ending, so that a slow device has them all reaped and a dead
     * one cannot hang us.
     */
    auto give_up = std::chrono::steady_clock::now() + DRAIN_STALL;
    while (!_transfers.empty() && std::chrono::steady_clock::now() < give_up) {
        std::size_t const before = _transfers.size();
        // At most 20 ms per round, so the deadline is checked often even when nothing happens.
        timeval slice{0, 20000};
        libusb_handle_events_timeout_completed(_ctx, &slice, nullptr);
        // Progress restarts the two seconds: three transfers ending 1.5 s apart are all waited
        // for, 4.5 s in total, while a device that ends none is given up after 2 s.
        if (_transfers.size() < before)
            give_up = std::chrono::steady_clock::now() + DRAIN_STALL;
    }
    // _completed never ran for these, and it is the only place that frees a submitted transfer and
    // its request.
    if (!_transfers.empty())
        backend_log_error("linux backend: " + std::to_string(_transfers.size()) +
                          " transfers did not end when cancelled; their buffers stay allocated");
}
