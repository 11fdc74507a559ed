#include <cstdio>
#include <memory>
#include <string>

#include <backend_log.h>
#include <usb_session.h>

/* One control transfer in flight: what to call when it ends, and its buffer. */
struct Usb_session::Request {
    Usb_session &session;
    Open_device &device;
    Orbeln_usb_control_done done;
    void *user;
    unsigned char buffer[LIBUSB_CONTROL_SETUP_SIZE + LIBUSB_DT_DEVICE_SIZE];
};

namespace {

[[noreturn]] void no_usb_support(std::string const &why) {
    backend_log_error("linux backend: no USB support on this system (" + why + ")");
    throw Usb_unavailable();
}

int match(std::optional<Usb_id> const &filter, std::uint16_t Usb_id::*part) {
    return filter ? (*filter).*part : LIBUSB_HOTPLUG_MATCH_ANY;
}

} // namespace

Usb_session::Usb_session(std::optional<Usb_id> filter) {
    int const err = libusb_init(&_ctx);
    if (err != LIBUSB_SUCCESS)
        no_usb_support(std::string("libusb_init: ") + libusb_error_name(err));

    /* From here on the destructor does not run: undo by hand. */
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        libusb_exit(_ctx);
        no_usb_support("libusb offers no hotplug events");
    }
    auto const events = static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    int const reg = libusb_hotplug_register_callback(
        _ctx, events, LIBUSB_HOTPLUG_ENUMERATE, match(filter, &Usb_id::vendor),
        match(filter, &Usb_id::product), LIBUSB_HOTPLUG_MATCH_ANY, _hotplug, this,
        &_hotplug_handle);
    if (reg != LIBUSB_SUCCESS) {
        for (Open_device &d : _devices)
            libusb_close(d.handle);
        libusb_exit(_ctx);
        no_usb_support(std::string("hotplug registration: ") + libusb_error_name(reg));
    }
}

Usb_session::~Usb_session() {
    _drain();
    libusb_hotplug_deregister_callback(_ctx, _hotplug_handle);
    for (Open_device &d : _devices)
        libusb_close(d.handle);
    libusb_exit(_ctx);
}

void Usb_session::handle_events() {
    timeval zero{0, 0};
    libusb_handle_events_timeout_completed(_ctx, &zero, nullptr);
    _close_unused();
}

int Usb_session::_hotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                          void *session) {
    auto &self = *static_cast<Usb_session *>(session);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        self._arrived(device);
    else
        self._left(device);
    return 0; /* stay subscribed */
}

void Usb_session::_arrived(libusb_device *device) {
    if (device_open())
        return;
    libusb_device_handle *handle = nullptr;
    int const err = libusb_open(device, &handle);
    if (err != LIBUSB_SUCCESS) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(device, &desc);
        char id[16];
        std::snprintf(id, sizeof(id), "%04x:%04x", desc.idVendor, desc.idProduct);
        backend_log_error(std::string("linux backend: cannot open USB device ") + id + " (" +
                          libusb_error_name(err) + ")");
        return;
    }
    _devices.push_back({handle, 0, true});
}

void Usb_session::_left(libusb_device *device) {
    for (Open_device &d : _devices)
        if (libusb_get_device(d.handle) == device)
            d.present = false;
}

void Usb_session::_close_unused() {
    for (auto it = _devices.begin(); it != _devices.end();) {
        if (it->present || it->in_flight > 0) {
            ++it;
            continue;
        }
        libusb_close(it->handle);
        it = _devices.erase(it);
    }
}

int Usb_session::request_device_descriptor(Orbeln_usb_control_done done, void *user) {
    if (!device_open())
        return LIBUSB_ERROR_NO_DEVICE;
    Open_device &device = _devices.back();

    std::unique_ptr<Request> request(new Request{*this, device, done, user, {}});
    std::unique_ptr<libusb_transfer, void (*)(libusb_transfer *)> transfer(libusb_alloc_transfer(0),
                                                                           libusb_free_transfer);
    if (!transfer)
        return LIBUSB_ERROR_NO_MEM;

    int const request_type = LIBUSB_ENDPOINT_IN | static_cast<int>(LIBUSB_REQUEST_TYPE_STANDARD) |
                             static_cast<int>(LIBUSB_RECIPIENT_DEVICE);
    libusb_fill_control_setup(request->buffer, static_cast<std::uint8_t>(request_type),
                              LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0,
                              LIBUSB_DT_DEVICE_SIZE);
    unsigned const timeout_ms = 5000;
    libusb_fill_control_transfer(transfer.get(), device.handle, request->buffer, _completed,
                                 request.get(), timeout_ms);
    int const err = libusb_submit_transfer(transfer.get());
    if (err != LIBUSB_SUCCESS)
        return err;

    device.in_flight++;
    _transfers.insert(transfer.get());
    request.release();
    transfer.release();
    return LIBUSB_SUCCESS;
}

void Usb_session::_completed(libusb_transfer *transfer) {
    std::unique_ptr<Request> request(static_cast<Request *>(transfer->user_data));
    request->session._transfers.erase(transfer);
    request->device.in_flight--;
    if (request->done)
        request->done(request->user, transfer->status, libusb_control_transfer_get_data(transfer),
                      transfer->actual_length);
    libusb_free_transfer(transfer);
}

void Usb_session::_drain() {
    for (libusb_transfer *t : _transfers)
        libusb_cancel_transfer(t);
    /* Cancelled transfers end at the device's pace; bounded, so a dead device cannot hang us. */
    for (int round = 0; round < 50 && !_transfers.empty(); ++round) {
        timeval slice{0, 20000};
        libusb_handle_events_timeout_completed(_ctx, &slice, nullptr);
    }
}
