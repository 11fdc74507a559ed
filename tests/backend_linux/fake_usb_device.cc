#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <fake_usb_device.h>

namespace {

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
    g_signal_handlers_disconnect_by_data(_handler, this);
    _forget();
    g_object_unref(_handler);
}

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
    _hold = false;
    _unplugged = false;
    _submitted = 0;
}

void Fake_usb_device::hold_transfers(bool hold) {
    std::lock_guard<std::mutex> guard(_mutex);
    _hold = hold;
}

void Fake_usb_device::unplug() {
    std::lock_guard<std::mutex> guard(_mutex);
    _unplugged = true;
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
    if (_unplugged && _reapable.empty())
        return complete(client, -1, ENODEV);

    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(__u32), nullptr);
        if (!caps)
            return complete(client, -1, EFAULT);
        __u32 none = 0;
        umockdev_ioctl_data_update(caps, 0, reinterpret_cast<guint8 *>(&none), sizeof(none));
        g_object_unref(caps);
        return complete(client, 0, 0);
    }
    case USBDEVFS_SUBMITURB:
        return _submit(client);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return _reap(client);
    case USBDEVFS_DISCARDURB:
        return _discard(client);
    default:
        return complete(client, -1, ENOTTY);
    }
}

void Fake_usb_device::_submit(UMockdevIoctlClient *client) {
    if (_unplugged)
        return complete(client, -1, ENODEV);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    Urb urb{umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr), nullptr};
    if (!urb.urb)
        return complete(client, -1, EFAULT);
    auto const *record = reinterpret_cast<usbdevfs_urb const *>(urb.urb->data);
    if (record->type != USBDEVFS_URB_TYPE_CONTROL || record->buffer_length < 8) {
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
    if (_hold) {
        _held.push_back(urb);
        return complete(client, 0, 0);
    }
    /* The data stage follows the 8-byte setup packet. */
    std::size_t const room = static_cast<std::size_t>(record->buffer_length) - 8;
    std::size_t const length = std::min(room, _reply.size());
    std::vector<guint8> data(_reply.begin(), _reply.begin() + static_cast<long>(length));
    umockdev_ioctl_data_update(urb.buffer, 8, data.data(), static_cast<gint>(data.size()));
    _finish(urb, 0, static_cast<int>(length));
    complete(client, 0, 0);
}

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
    Urb urb = _reapable.front();
    _reapable.pop_front();
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    complete(client, 0, 0);
    g_object_unref(slot);
    release(urb.urb);
    release(urb.buffer);
}
