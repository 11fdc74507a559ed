#pragma once

#include <libusb.h>

#include <backend_control.h>

/* What `usb-control` asks without arguments: GET_DESCRIPTOR of the device, 18 bytes. */
inline Usb_transfer device_descriptor_request() {
    Usb_transfer t;
    t.request_type = LIBUSB_ENDPOINT_IN;
    t.request = LIBUSB_REQUEST_GET_DESCRIPTOR;
    t.value = LIBUSB_DT_DEVICE << 8;
    t.length = LIBUSB_DT_DEVICE_SIZE;
    return t;
}
