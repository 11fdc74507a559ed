/*
 * Emulates USB devices arriving and leaving for the tests of the linux backend. One testbed is
 * created on first use; plugging programs the fake behind a device node, loads the description and
 * sends an "add" uevent, and unplugging sends "remove" and takes the device away. The map of
 * plugged descriptions links the two, since it keeps the sysfs path that the later removal needs.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <usb_testbed.h>

namespace {

/* The testbed's directory, removed at process exit; the testbed object itself is never torn down.
 */
gchar *testbed_root = nullptr;

// Runs as an exit handler, where an escaping exception would terminate the process; the error_code
// overload reports a failed removal without throwing.
void remove_testbed_root() {
    std::error_code ignored;
    std::filesystem::remove_all(testbed_root, ignored);
}

bool preloaded() {
    char const *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev-preload");
}

std::string description_path(char const *description) {
    return std::string(ORBELN_USB_DEVICES_DIR "/") + description;
}

/* The sysfs path a description names in its "P:" line, under the testbed's /sys. */
std::string syspath_of(std::string const &file) {
    std::string syspath;
    std::FILE *f = std::fopen(file.c_str(), "r");
    if (!f)
        throw std::runtime_error("cannot read " + file);
    char line[512];
    // The first "P:" line ends the search. "P: /devices/x" gives "/sys/devices/x", as strtok cuts
    // the newline that fgets keeps.
    while (syspath.empty() && std::fgets(line, sizeof(line), f))
        if (std::strncmp(line, "P: ", 3) == 0)
            syspath = std::string("/sys") + std::strtok(line + 3, "\n");
    std::fclose(f);
    return syspath;
}

[[noreturn]] void fail(std::string const &what, GError *error) {
    // Copied first, because g_error_free releases the message too.
    std::string const why = error->message;
    g_error_free(error);
    throw std::runtime_error(what + ": " + why);
}

} // namespace

Usb_testbed *Usb_testbed::instance(std::string &why_not) {
    if (!preloaded()) {
        why_not = "umockdev's preload is not active: run the test as umockdev-wrapper <test>";
        return nullptr;
    }
    // The static's initializer runs once, so later calls share one testbed and the exit handler is
    // registered a single time.
    static Usb_testbed *const bed = [] {
        auto *created = new Usb_testbed(umockdev_testbed_new());
        testbed_root = umockdev_testbed_get_root_dir(created->_testbed);
        std::atexit(remove_testbed_root);
        return created;
    }();
    if (!umockdev_in_mock_environment()) {
        why_not = "umockdev's testbed did not take effect in this process";
        return nullptr;
    }
    return bed;
}

Fake_usb_device &Usb_testbed::plug(char const *description, char const *devnode,
                                   std::vector<unsigned char> const &reply) {
    /* The fake goes behind the node first: libusb may open the node as soon as it exists. */
    GError *error = nullptr;
    // A node not seen before gets an empty pointer here, which is the cue to create and attach a
    // fake; a later plug at that node only reprograms the existing one.
    std::unique_ptr<Fake_usb_device> &fake = _fakes[devnode];
    if (!fake) {
        fake = std::make_unique<Fake_usb_device>();
        if (!umockdev_testbed_attach_ioctl(_testbed, devnode, fake->handler(), &error))
            fail(std::string("attaching to ") + devnode, error);
    }
    fake->plug_in(reply);

    std::string const file = description_path(description);
    if (!umockdev_testbed_add_from_file(_testbed, file.c_str(), &error))
        fail("loading " + file, error);

    std::string const syspath = syspath_of(file);
    umockdev_testbed_uevent(_testbed, syspath.c_str(), "add");
    _plugged[description] = syspath;
    return *fake;
}

void Usb_testbed::unplug(char const *description) {
    auto const it = _plugged.find(description);
    if (it == _plugged.end())
        return;
    umockdev_testbed_uevent(_testbed, it->second.c_str(), "remove");
    umockdev_testbed_remove_device(_testbed, it->second.c_str());
    // Erased last, since both calls above read the path from this entry.
    _plugged.erase(it);
}

void Usb_testbed::clear() {
    // Each unplug erases its entry, so the loop takes begin() afresh instead of advancing an
    // iterator that is no longer valid.
    while (!_plugged.empty())
        unplug(_plugged.begin()->first.c_str());
}
