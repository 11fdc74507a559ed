#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fake_usb_device.h>
#include <usb_testbed.h>

namespace {

bool preloaded() {
    char const *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev-preload");
}

} // namespace

Usb_testbed *Usb_testbed::instance(std::string &why_not) {
    if (!preloaded()) {
        why_not = "umockdev's preload is not active: run the test as umockdev-wrapper <test>";
        return nullptr;
    }
    static Usb_testbed *const bed = new Usb_testbed(umockdev_testbed_new());
    if (!umockdev_in_mock_environment()) {
        why_not = "umockdev's testbed did not take effect in this process";
        return nullptr;
    }
    return bed;
}

std::string Usb_testbed::plug(char const *description, char const *devnode,
                              Fake_usb_device &device) {
    std::string const file = std::string(ORBELN_USB_DEVICES_DIR "/") + description;
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_file(_testbed, file.c_str(), &error)) {
        std::string const what = error->message;
        g_error_free(error);
        throw std::runtime_error("loading " + file + ": " + what);
    }
    if (std::find(_attached.begin(), _attached.end(), devnode) == _attached.end()) {
        if (!umockdev_testbed_attach_ioctl(_testbed, devnode, device.handler(), &error)) {
            std::string const what = error->message;
            g_error_free(error);
            throw std::runtime_error(std::string("attaching to ") + devnode + ": " + what);
        }
        _attached.push_back(devnode);
    }

    /* The path the description names, under the testbed's /sys. */
    std::string syspath;
    std::FILE *f = std::fopen(file.c_str(), "r");
    char line[512];
    while (f && std::fgets(line, sizeof(line), f))
        if (std::strncmp(line, "P: ", 3) == 0) {
            syspath = std::string("/sys") + std::strtok(line + 3, "\n");
            break;
        }
    if (f)
        std::fclose(f);
    umockdev_testbed_uevent(_testbed, syspath.c_str(), "add");
    _plugged.push_back(syspath);
    return syspath;
}

void Usb_testbed::unplug(std::string const &syspath) {
    umockdev_testbed_uevent(_testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(_testbed, syspath.c_str());
    _plugged.erase(std::remove(_plugged.begin(), _plugged.end(), syspath), _plugged.end());
}

void Usb_testbed::clear() {
    while (!_plugged.empty())
        unplug(_plugged.back());
    for (std::string const &devnode : _attached)
        umockdev_testbed_detach_ioctl(_testbed, devnode.c_str(), nullptr);
    _attached.clear();
}
