#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <fake_usb_device.h>

namespace {

// Returns nothing, so that a handler can answer and leave in one `return` statement.
void complete(UMockdevIoctlClient *client, int result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

void release(UMockdevIoctlData *data) {
    if (data)
        g_object_unref(data);
}

} // namespace

Fake_usb_device::Fake_usb_device() : _handler(umockdev_ioctl_base_new()) {
    g_signal_connect(_handler, "handle-ioctl", G_CALLBACK(_on_ioctl), this);
}

Fake_usb_device::~Fake_usb_device() {
    // The signal carries `this`, and the handler object can outlive the fake through another
    // reference, so the connection goes first.
    g_signal_handlers_disconnect_by_data(_handler, this);
    _forget();
    g_object_unref(_handler);
}

// Drops both references of every queued URB. Except in the destructor, the caller holds `_mutex`.
void Fake_usb_device::_forget() {
    for (auto *queue : {&_held, &_reapable}) {
        for (Urb &u : *queue) {
            release(u.urb);
            release(u.buffer);
        }
        queue->clear();
    }
}

void Fake_usb_device::plug_in(std::vector<unsigned char> const &reply) {
    std::lock_guard<std::mutex> guard(_mutex);
    _forget();
    _reply = reply;
    _answers.clear();
    _seen.clear();
    _claimed.clear();
    _driver = false;
    _driver_detached = false;
    _hold = false;
    _refuse_errno = 0;
    _unplugged = false;
    _submitted = 0;
}

// Lifting the hold does not finish what is already held: those URBs stay until a discard, an
// unplug or the next `plug_in`.
void Fake_usb_device::hold_transfers(bool hold) {
    std::lock_guard<std::mutex> guard(_mutex);
    _hold = hold;
}

void Fake_usb_device::refuse_next_submission(int error) {
    std::lock_guard<std::mutex> guard(_mutex);
    _refuse_errno = error;
}

// A transfer that is already held does not take this answer; it waits for the next submission on
// the endpoint.
void Fake_usb_device::answer(unsigned char endpoint, Answer const &answer) {
    std::lock_guard<std::mutex> guard(_mutex);
    _answers[endpoint].push_back(answer);
}

void Fake_usb_device::bind_driver(bool bound) {
    std::lock_guard<std::mutex> guard(_mutex);
    _driver = bound;
    _driver_detached = false;
}

// Returns a copy, since the worker thread may append to the list as soon as the lock is released.
std::vector<Fake_usb_device::Seen> Fake_usb_device::seen() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _seen;
}

std::set<unsigned> Fake_usb_device::claimed() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _claimed;
}

bool Fake_usb_device::driver_bound() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _driver && !_driver_detached;
}

void Fake_usb_device::unplug() {
    std::lock_guard<std::mutex> guard(_mutex);
    _unplugged = true;
    // `_finish` copies the entry, references included, so the pop must not release them. Held URBs
    // become reapable in the order they were submitted.
    while (!_held.empty()) {
        _finish(_held.front(), -ESHUTDOWN, 0);
        _held.pop_front();
    }
}

std::size_t Fake_usb_device::submitted() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _submitted;
}

gboolean Fake_usb_device::_on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client,
                                    gpointer self) {
    static_cast<Fake_usb_device *>(self)->_ioctl(client);
    return TRUE;
}

void Fake_usb_device::_ioctl(UMockdevIoctlClient *client) {
    std::lock_guard<std::mutex> guard(_mutex);
    // After an unplug, requests still get through while finished URBs wait, so that the client can
    // reap them. `_submit` refuses new ones by its own check.
    if (_unplugged && _reapable.empty())
        return complete(client, -1, ENODEV);

    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(__u32), nullptr);
        if (!caps)
            return complete(client, -1, EFAULT);
        // No capability bits: the client is offered no optional usbfs features.
        __u32 none = 0;
        umockdev_ioctl_data_update(caps, 0, reinterpret_cast<guint8 *>(&none), sizeof(none));
        g_object_unref(caps);
        return complete(client, 0, 0);
    }
    case USBDEVFS_SUBMITURB:
        return _submit(client);
    // Both forms get EAGAIN when nothing is ready. Waiting here would keep `_mutex` locked and
    // shut out the calls that could finish a URB.
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return _reap(client);
    case USBDEVFS_DISCARDURB:
        return _discard(client);
    case USBDEVFS_CLAIMINTERFACE:
        return _interface(client, true);
    case USBDEVFS_RELEASEINTERFACE:
        return _interface(client, false);
    case USBDEVFS_GETDRIVER:
        return _get_driver(client);
    case USBDEVFS_IOCTL:
        return _driver_ioctl(client);
    default:
        return complete(client, -1, ENOTTY);
    }
}

void Fake_usb_device::_submit(UMockdevIoctlClient *client) {
    if (_unplugged)
        return complete(client, -1, ENODEV);
    if (int const error = std::exchange(_refuse_errno, 0))
        return complete(client, -1, error);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Urb urb{umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr), nullptr};
    if (!urb.urb)
        return complete(client, -1, EFAULT);
    auto const *record = reinterpret_cast<usbdevfs_urb const *>(urb.urb->data);
    bool const control = record->type == USBDEVFS_URB_TYPE_CONTROL;
    bool const known = control || record->type == USBDEVFS_URB_TYPE_INTERRUPT ||
                       record->type == USBDEVFS_URB_TYPE_BULK;
    if (!known || (control && record->buffer_length < 8)) {
        release(urb.urb);
        return complete(client, -1, ENOTTY);
    }
    urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(record->buffer_length), nullptr);
    if (!urb.buffer) {
        release(urb.urb);
        return complete(client, -1, EFAULT);
    }
    _submitted++;

    /* A control transfer's direction is its setup packet's; its data stage follows the setup. */
    guint8 const *bytes = urb.buffer->data;
    std::size_t const setup = control ? 8 : 0;
    std::size_t const room = static_cast<std::size_t>(record->buffer_length) - setup;
    unsigned char const endpoint = control ? 0 : record->endpoint;
    bool const in = ((control ? bytes[0] : record->endpoint) & 0x80) != 0;
    Seen seen{record->type, record->endpoint, {}, static_cast<unsigned>(record->flags)};
    seen.bytes.assign(bytes, bytes + (in ? setup : setup + room));
    _seen.push_back(std::move(seen));

    std::deque<Answer> &queued = _answers[endpoint];
    bool const answered = !queued.empty();
    if (_hold || (!answered && !control && in)) {
        _held.push_back(urb);
        return complete(client, 0, 0);
    }
    Answer answer;
    if (answered) {
        answer = queued.front();
        queued.pop_front();
    } else if (in) {
        answer.data = _reply;
    }
    std::size_t length = room;
    if (in) {
        length = std::min(room, answer.data.size());
        umockdev_ioctl_data_update(urb.buffer, setup, answer.data.data(),
                                   static_cast<gint>(length));
    }
    _finish(urb, answer.status,
            answer.reported.value_or(answer.status == 0 ? static_cast<int>(length) : 0));
    complete(client, 0, 0);
}

void Fake_usb_device::_interface(UMockdevIoctlClient *client, bool claim) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    if (!number)
        return complete(client, -1, EFAULT);
    unsigned interface = 0;
    std::memcpy(&interface, number->data, sizeof(interface));
    g_object_unref(number);
    if (interface != 0)
        return complete(client, -1, ENOENT);
    if (!claim) {
        // Releasing an interface that is not claimed is an error, while claiming one twice
        // succeeds.
        if (!_claimed.erase(interface))
            return complete(client, -1, EINVAL);
        return complete(client, 0, 0);
    }
    if (_driver && !_driver_detached)
        return complete(client, -1, EBUSY);
    _claimed.insert(interface);
    complete(client, 0, 0);
}

void Fake_usb_device::_get_driver(UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *query =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    if (!query)
        return complete(client, -1, EFAULT);
    usbdevfs_getdriver answer{};
    std::memcpy(&answer, query->data, sizeof(answer));
    // The client names the interface in the same record that receives the driver's name. A
    // disconnected driver is reported like none at all.
    bool const bound = answer.interface == 0 && _driver && !_driver_detached;
    if (bound) {
        std::strcpy(answer.driver, "usbhid");
        umockdev_ioctl_data_update(query, 0, reinterpret_cast<guint8 *>(&answer), sizeof(answer));
    }
    g_object_unref(query);
    if (!bound)
        return complete(client, -1, ENODATA);
    complete(client, 0, 0);
}

void Fake_usb_device::_driver_ioctl(UMockdevIoctlClient *client) {
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *request =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    if (!request)
        return complete(client, -1, EFAULT);
    usbdevfs_ioctl command{};
    std::memcpy(&command, request->data, sizeof(command));
    g_object_unref(request);
    // Without a driver from `bind_driver` there is nothing to disconnect or connect. A disconnect
    // sets only `_driver_detached` and leaves `_driver` true, so a later connect can bind it
    // again; a second disconnect in a row fails with ENODATA.
    if (command.ifno != 0 || !_driver)
        return complete(client, -1, ENODATA);
    if (static_cast<unsigned long>(command.ioctl_code) == USBDEVFS_DISCONNECT) {
        if (_driver_detached)
            return complete(client, -1, ENODATA);
        _driver_detached = true;
    } else if (static_cast<unsigned long>(command.ioctl_code) == USBDEVFS_CONNECT) {
        _driver_detached = false;
    } else {
        return complete(client, -1, ENOTTY);
    }
    complete(client, 0, 0);
}

// Writes the outcome into the client's URB record and queues the URB for reaping. It takes over
// the references, so the caller removes its own entry without releasing them.
void Fake_usb_device::_finish(Urb urb, int status, int actual_length) {
    umockdev_ioctl_data_update(urb.urb, offsetof(usbdevfs_urb, status),
                               reinterpret_cast<guint8 *>(&status), sizeof(status));
    umockdev_ioctl_data_update(urb.urb, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8 *>(&actual_length), sizeof(actual_length));
    _reapable.push_back(urb);
}

void Fake_usb_device::_discard(UMockdevIoctlClient *client) {
    /* The argument is the client's URB pointer itself. */
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    gulong target = 0;
    std::memcpy(&target, arg->data, sizeof(target));
    for (auto it = _held.begin(); it != _held.end(); ++it)
        if (it->urb->client_addr == target) {
            // Finished before the erase, which invalidates `it`; the return then leaves the loop.
            _finish(*it, -ENOENT, 0);
            _held.erase(it);
            return complete(client, 0, 0);
        }
    complete(client, -1, EINVAL); /* already completed, as the kernel answers */
}

void Fake_usb_device::_reap(UMockdevIoctlClient *client) {
    if (_reapable.empty())
        return complete(client, -1, EAGAIN);
    /* The argument points at the client's URB pointer, which the reap fills in. */
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
    if (!slot)
        return complete(client, -1, EFAULT);
    // Taken off the queue only once the slot is resolved, so a bad address loses no URB. The order
    // is that of finishing, not of submission: if A is held, B is answered and A is then
    // discarded, B is reaped first.
    Urb urb = _reapable.front();
    _reapable.pop_front();
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    complete(client, 0, 0);
    g_object_unref(slot);
    release(urb.urb);
    release(urb.buffer);
}
