/*
 * Arbitrary descriptor sets and string descriptors, as a device may send them
 * and the USB library may hand them over, through everything that turns them
 * into vfs-host's output: the linux backend's checked reading of the
 * library's descriptor tree and of string descriptors, the endpoints of the
 * claimed interfaces, and vfs-host's USB commands over them (the description
 * `usb-describe` prints, `usb-string`, and the endpoint check of a transfer).
 *
 * The input builds the trees: each count and field is the input's, each
 * array is there or null (one that is there holds what it counts, as the
 * library's arrays do), class-specific bytes are of any length, with or
 * without their bytes. Each string descriptor is any bytes with any reported
 * length. Nothing may crash or read outside a buffer; a refused tree or string
 * must be refused with a "malformed descriptor" reason or a library error.
 */

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <backend_control.h>
#include <hosted/entrypoint.h>
#include <usb_device_input.h>

#include "base/usage_error.h"
#include "commands/command.h"
#include "commands/usb_commands.h"

namespace {

/* The largest count of an array that is there; one that is null may count up to its type's top. */
constexpr int MOST_HELD = 4;

/* Builds the library's descriptor trees from the input; owns every array and byte of them. */
class Tree_builder {
public:
    explicit Tree_builder(FuzzedDataProvider &in) : _in(in) {}

    libusb_config_descriptor const &config() {
        libusb_config_descriptor &c = _configs.emplace_back();
        c.bLength = _in.ConsumeIntegral<std::uint8_t>();
        c.bDescriptorType = _in.ConsumeIntegral<std::uint8_t>();
        c.wTotalLength = _in.ConsumeIntegral<std::uint16_t>();
        c.bConfigurationValue = _in.ConsumeIntegral<std::uint8_t>();
        c.iConfiguration = _in.ConsumeIntegral<std::uint8_t>();
        c.bmAttributes = _in.ConsumeIntegral<std::uint8_t>();
        c.MaxPower = _in.ConsumeIntegral<std::uint8_t>();
        c.extra = _extra(c.extra_length);
        c.interface = _array(_interfaces, c.bNumInterfaces, [this](libusb_interface &i) {
            int count = 0;
            i.altsetting = _array(
                _settings, count, [this](libusb_interface_descriptor &d) { _setting(d); }, -1);
            i.num_altsetting = count;
        });
        return c;
    }

private:
    /* `count` from the input and an array of it, filled by `fill`, or null. */
    template <typename T, typename Count, typename Fill>
    T const *_array(std::deque<std::vector<T>> &store, Count &count, Fill const &fill,
                    int least = 0) {
        if (!_in.ConsumeBool()) {
            count = static_cast<Count>(_in.ConsumeIntegralInRange<int>(least, 255));
            return nullptr;
        }
        count = static_cast<Count>(_in.ConsumeIntegralInRange<int>(0, MOST_HELD));
        std::vector<T> &array = store.emplace_back(std::size_t(count));
        for (T &item : array)
            fill(item);
        return array.data();
    }

    void _setting(libusb_interface_descriptor &d) {
        d.bLength = _in.ConsumeIntegral<std::uint8_t>();
        d.bDescriptorType = _in.ConsumeIntegral<std::uint8_t>();
        d.bInterfaceNumber = _in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
        d.bAlternateSetting = _in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
        d.bInterfaceClass = _in.ConsumeIntegral<std::uint8_t>();
        d.bInterfaceSubClass = _in.ConsumeIntegral<std::uint8_t>();
        d.bInterfaceProtocol = _in.ConsumeIntegral<std::uint8_t>();
        d.iInterface = _in.ConsumeIntegral<std::uint8_t>();
        d.extra = _extra(d.extra_length);
        d.endpoint = _array(_endpoints, d.bNumEndpoints, [this](libusb_endpoint_descriptor &ep) {
            ep.bLength = _in.ConsumeIntegral<std::uint8_t>();
            ep.bDescriptorType = _in.ConsumeIntegral<std::uint8_t>();
            ep.bEndpointAddress = _in.ConsumeIntegral<std::uint8_t>();
            ep.bmAttributes = _in.ConsumeIntegral<std::uint8_t>();
            ep.wMaxPacketSize = _in.ConsumeIntegral<std::uint16_t>();
            ep.bInterval = _in.ConsumeIntegral<std::uint8_t>();
            ep.bRefresh = _in.ConsumeIntegral<std::uint8_t>();
            ep.bSynchAddress = _in.ConsumeIntegral<std::uint8_t>();
            ep.extra = _extra(ep.extra_length);
        });
    }

    /* Class-specific bytes: a length from the input, and that many bytes or none. */
    unsigned char const *_extra(int &length) {
        length = _in.ConsumeIntegralInRange<int>(-2, 300);
        if (!_in.ConsumeBool())
            return nullptr;
        std::vector<unsigned char> &bytes =
            _bytes.emplace_back(_in.ConsumeBytes<unsigned char>(std::size_t(std::max(length, 0))));
        bytes.resize(std::size_t(std::max(length, 0)) + 1); /* never empty: never null */
        return bytes.data();
    }

    FuzzedDataProvider &_in;
    std::deque<libusb_config_descriptor> _configs;
    std::deque<std::vector<libusb_interface>> _interfaces;
    std::deque<std::vector<libusb_interface_descriptor>> _settings;
    std::deque<std::vector<libusb_endpoint_descriptor>> _endpoints;
    std::deque<std::vector<unsigned char>> _bytes;
};

void require(bool holds, char const *what) {
    if (!holds) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

bool malformed(Usb_result const &r) {
    return !r.ok() && std::strncmp(r.error, "malformed descriptor: ", 22) == 0;
}

/*
 * A device whose descriptors and strings are the input's, read through the
 * linux backend's checks; every interface 0 to 3 is claimed, at a setting
 * of the input's.
 */
class Input_device : public Backend_control, public Usb_device_access {
public:
    explicit Input_device(FuzzedDataProvider &in) : _in(in), _trees(in) {
        for (unsigned i = 0; i < 4; ++i) {
            _claimed[i] = false;
            if (unsigned const alternate = _in.ConsumeIntegralInRange<unsigned>(0, 3))
                _alternates[i] = alternate;
        }
        unsigned const configs = _in.ConsumeIntegralInRange<unsigned>(0, 2);
        for (unsigned i = 0; i < configs; ++i)
            _configs.push_back(&_trees.config());
    }

    /* Backend_control */
    char const *name() const override { return "input"; }
    void configure(Backend_settings const &) override {}
    bool raise_io_event() override { return false; }
    bool makes_up_events() const override { return false; }
    void handle_events() override {}
    std::chrono::steady_clock::time_point last_raise() const override { return {}; }
    std::size_t raises() const override { return 0; }
    Usb_device_access *usb() override { return this; }
    void shutdown() override {}

    /* Usb_device_access */
    std::vector<Usb_device_info> devices() override { return {}; }
    Usb_result claim(unsigned) override { return {}; }
    Usb_result release(unsigned) override { return {}; }
    Usb_result submit(Usb_transfer const &, std::uint64_t) override {
        return {"LIBUSB_ERROR_NOT_SUPPORTED"};
    }
    Usb_result cancel(std::uint64_t) override { return {"LIBUSB_ERROR_NOT_FOUND"}; }
    std::vector<Usb_completion> take_completions() override { return {}; }
    std::vector<Usb_hotplug> take_hotplug() override { return {}; }
    Usb_result set_configuration(int) override { return {}; }
    Usb_result set_altsetting(unsigned, unsigned) override { return {}; }
    Usb_result clear_halt(std::uint8_t) override { return {}; }
    Usb_result reset() override { return {}; }

    Usb_result describe(Usb_description &d) override {
        d = {};
        d.product_index = _in.ConsumeIntegral<std::uint8_t>();
        d.manufacturer_index = _in.ConsumeIntegral<std::uint8_t>();
        for (libusb_config_descriptor const *c : _configs) {
            Usb_result const r = checked_config(*c, d.configurations.emplace_back());
            require(r.ok() || malformed(r), "a refused configuration says it is malformed");
            if (!r.ok())
                return r;
        }
        d.active_configuration = d.configurations.empty() ? 0 : d.configurations[0].value;
        return {};
    }

    Usb_result string(std::uint8_t, std::uint16_t langid, std::string &text) override {
        std::vector<unsigned char> buffer(255);
        std::vector<unsigned char> const sent =
            _in.ConsumeBytes<unsigned char>(_in.ConsumeIntegralInRange<std::size_t>(0, 255));
        std::copy(sent.begin(), sent.end(), buffer.begin());
        int const received = _in.ConsumeIntegralInRange<int>(-1, 300);
        if (langid == 0) {
            Usb_result const r = first_language({buffer.data(), 4}, received, langid);
            if (!r.ok())
                return r;
        }
        std::string const before = text;
        Usb_result const r = string_text(buffer, received, text);
        require(r.ok() || (malformed(r) && text == before), "a refused string is left alone");
        return r;
    }

    Usb_result endpoints(std::vector<Usb_endpoint_use> &uses) override {
        if (_configs.empty())
            return {};
        Usb_config_descriptor active;
        if (Usb_result const r = checked_config(*_configs[0], active); !r.ok())
            return r;
        uses = endpoint_uses(active, _claimed, _alternates);
        for (Usb_endpoint_use const &u : uses)
            require(_claimed.count(u.interface) != 0, "an endpoint of a claimed interface");
        return {};
    }

private:
    FuzzedDataProvider &_in;
    Tree_builder _trees;
    std::vector<libusb_config_descriptor const *> _configs;
    std::map<unsigned, bool> _claimed;
    std::map<unsigned, unsigned> _alternates;
};

/* Runs `w` as a script line runs it, printing to `out`; a usage error is an answer too. */
void execute(Usb_commands &commands, std::ostream &out, Words const &w) {
    auto const *const run = std::get_if<Command::Usb_handler>(&command_for(w, Place::SCRIPT).run);
    require(run != nullptr, "a USB command");
    try {
        (*run)(commands, w, out);
    } catch (Usage_error const &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    static Hosted::Entrypoint ep;
    FuzzedDataProvider in(data, size);
    Input_device device(in);
    std::ostringstream out;
    Usb_commands commands(device, ep, [] { return false; });
    execute(commands, out, {"usb-describe"});
    execute(commands, out, {"usb-string", "2", "0x0409"});
    execute(commands, out, {"usb-string", "1"});
    bool const in_endpoint = in.ConsumeBool();
    char endpoint[8];
    std::snprintf(endpoint, sizeof(endpoint), "0x%02x",
                  in.ConsumeIntegralInRange<int>(1, 15) | (in_endpoint ? 0x80 : 0));
    char const *const payload = in_endpoint ? "8" : "hex:00";
    execute(commands, out, {"usb-interrupt", endpoint, payload});
    execute(commands, out, {"usb-bulk", endpoint, payload});
    return 0;
}
