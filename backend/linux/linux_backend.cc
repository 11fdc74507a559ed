#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include <backend_log.h>
#include <event_watcher.h>
#include <hosted/entrypoint.h>
#include <libusb/backend.h>
#include <linux_backend.h>
#include <usb_devices.h>
#include <usb_id.h>
#include <usb_session.h>

bool libusb_orbeln_backend_signaling = false;

/* The key functions of the backend's exceptions: their type information lives here. */
Usb_unavailable::~Usb_unavailable() = default;
Usb_device_malformed::~Usb_device_malformed() = default;

namespace {

using Sigh = Orbeln::Capability<Orbeln::Signal_context>;
using Clock = std::chrono::steady_clock;

/* How often a wait for the device says that it still waits. */
constexpr std::chrono::seconds STILL_WAITING_EVERY{5};

/*
 * The backend's one instance. The session and the watcher exist from the
 * first init to shutdown; the watcher goes first, since its thread polls the
 * session's descriptors. Everything but `configure` and `last_raise` runs on
 * the entrypoint's thread.
 */
class Linux_backend final : public Backend_control, public Usb_device_access {
public:
    /* Process exit without shutdown: no thread may outlive the object. */
    ~Linux_backend() override { shutdown(); }

    char const *name() const override { return "linux"; }

    // Only stores a copy, under the lock that `_start` also takes to read it. While a session
    // exists a change has no effect, since later inits skip `_start` until `shutdown` has run.
    void configure(Backend_settings const &settings) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _settings = settings;
    }

    bool raise_io_event() override { return false; }
    bool makes_up_events() const override { return false; }

    void handle_events() override {
        if (_session)
            _session->handle_events();
        libusb_orbeln_backend_signaling = false;
        if (_watcher) {
            _watcher->transfers_in_flight(_session->transfers_in_flight());
            _watcher->rearm();
        }
    }

    Clock::time_point last_raise() const override {
        return Clock::time_point(Clock::duration(_last_raise.load()));
    }

    std::size_t raises() const override { return _raises.load(); }

    Usb_device_access *usb() override { return this; }

    // Dropping the watcher joins its thread, so no late raise can overwrite the time and count
    // cleared below. A second call, such as the destructor's, finds both pointers null and only
    // clears these again.
    void shutdown() override {
        _watcher.reset();
        _session.reset();
        _last_raise = Clock::time_point().time_since_epoch().count();
        _raises = 0;
    }

    void init(Orbeln::Env &env, Sigh sigh) {
        // A session implies a watcher: `_start` assigns the watcher first, and `shutdown` drops
        // both.
        if (_session)
            _watcher->target(static_cast<Sigh &&>(sigh));
        else
            _start(static_cast<Sigh &&>(sigh));

        // Null when the entrypoint is not the hosted one; the wait below then sleeps through its
        // slices and dispatches nothing.
        auto *ep = dynamic_cast<Hosted::Entrypoint *>(&env.ep());
        if (!_session->device_open())
            _announce_wait();
        auto next_note = Clock::now() + STILL_WAITING_EVERY;
        while (!_session->device_open()) {
            /* Short slices: an arrival is handled soon even when nothing else wakes us. */
            std::chrono::milliseconds const slice{20};
            if (ep)
                ep->wait_and_dispatch(slice);
            else
                std::this_thread::sleep_for(slice);
            // Called on each slice, so an arriving device is opened even if the component never
            // gets to answer a signal during the wait.
            handle_events();
            _log_skipped();
            // Tested again because the handling above may just have opened the device. For a wait
            // begun at 0 s the notes come at about 5, 10 and 15 s, each timed from the one before.
            if (!_session->device_open() && Clock::now() >= next_note) {
                backend_log(Orbeln::Log::LOG,
                            "linux backend: still waiting for " + _session->wanted());
                next_note = Clock::now() + STILL_WAITING_EVERY;
            }
        }
    }

    /* Usb_device_access */
    std::vector<Usb_device_info> devices() override {
        if (_session)
            return _session->devices();
        /* Before the first init: a context of its own, for the question only. */
        libusb_context *ctx = nullptr;
        if (libusb_init(&ctx) != LIBUSB_SUCCESS)
            return {};
        std::vector<Usb_device_info> found = list_usb_devices(*ctx, nullptr);
        // The list holds plain values and no libusb objects, so it stays valid once the context is
        // gone.
        libusb_exit(ctx);
        return found;
    }

    /* The rest, as the session answers them; before the first init, as no device does. */
    Usb_result claim(unsigned interface) override { return _ask(&Usb_session::claim, interface); }
    Usb_result release(unsigned interface) override {
        return _ask(&Usb_session::release, interface);
    }
    Usb_result submit(Usb_transfer const &transfer, std::uint64_t tag) override {
        Usb_result const r = _ask(&Usb_session::submit, transfer, tag);
        if (r.ok())
            _watcher->transfers_in_flight(true);
        return r;
    }
    Usb_result cancel(std::uint64_t tag) override {
        return _session ? _session->cancel(tag)
                        : Usb_result{libusb_error_name(LIBUSB_ERROR_NOT_FOUND)};
    }
    Usb_result describe(Usb_description &description) override {
        return _ask(&Usb_session::describe, description);
    }
    Usb_result string(std::uint8_t index, std::uint16_t langid, std::string &text) override {
        return _ask(&Usb_session::string, index, langid, text);
    }
    Usb_result languages(std::vector<std::uint16_t> &langids) override {
        return _ask(&Usb_session::languages, langids);
    }
    bool kernel_string(std::uint8_t index, std::string &text) override {
        return _session && _session->kernel_string(index, text);
    }
    Usb_result device_status(std::uint16_t &status) override {
        return _ask(&Usb_session::device_status, status);
    }
    Usb_result endpoints(std::vector<Usb_endpoint_use> &endpoints) override {
        return _ask(&Usb_session::endpoints, endpoints);
    }
    Usb_result set_configuration(int value) override {
        return _ask(&Usb_session::set_configuration, value);
    }
    Usb_result set_altsetting(unsigned interface, unsigned alternate) override {
        return _ask(&Usb_session::set_altsetting, interface, alternate);
    }
    Usb_result clear_halt(std::uint8_t endpoint) override {
        return _ask(&Usb_session::clear_halt, endpoint);
    }
    Usb_result reset() override { return _ask(&Usb_session::reset); }

    // Needs no session: the list belongs to this object, so what `shutdown` completes can still be
    // taken until the next `_start` clears it. The exchange leaves an empty list behind, which
    // hands out each completion once.
    std::vector<Usb_completion> take_completions() override {
        return std::exchange(_completions, {});
    }

    std::vector<Usb_hotplug> take_hotplug() override {
        return _session ? _session->take_hotplug() : std::vector<Usb_hotplug>{};
    }

private:
    /* The session's answer to `request`; NO_DEVICE while there is no session. */
    template <typename... Parameters, typename... Arguments>
    Usb_result _ask(Usb_result (Usb_session::*request)(Parameters...), Arguments &&...arguments) {
        if (!_session)
            return {libusb_error_name(LIBUSB_ERROR_NO_DEVICE)};
        return (*_session.*request)(std::forward<Arguments>(arguments)...);
    }

    void _announce_wait() {
        struct stat st {};
        if (::stat("/sys/bus/usb", &st) != 0)
            backend_log(Orbeln::Log::LOG,
                        "linux backend: this system has no USB bus (no /sys/bus/usb)");
        backend_log(Orbeln::Log::LOG, "linux backend: waiting for " + _session->wanted());
        _log_skipped();
    }

    void _log_skipped() {
        for (std::string const &line : _session->take_skipped())
            backend_log(Orbeln::Log::LOG, line);
    }

    /* The watcher knows its capability before its thread looks for the first time. */
    void _start(Sigh sigh) {
        // Copied out so that the lock is not held while libusb and the thread start.
        std::string device;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            device = _settings.usb_device;
        }
        std::optional<Usb_device_filter> filter;
        if (!device.empty()) {
            Usb_device_filter id{};
            if (!parse_usb_device_filter(device.c_str(), id)) {
                backend_log_error("linux backend: malformed USB device \"" + device +
                                  "\" (expected VID:PID in hexadecimal or BUS:DEVICE in decimal)");
                // Thrown before any member has changed, so the next init comes through here again
                // and reads the settings anew.
                throw Usb_device_malformed();
            }
            filter = id;
        }
        /* What the last session completed at its end is no news to a new one. */
        _completions.clear();
        // Kept in a local until the watcher exists. If the watcher's constructor throws, the
        // session is destroyed and `_session` stays null, so a later init starts over instead of
        // reaching for a null watcher. The final move leaves the session itself in place, so the
        // context reference held by the watcher stays valid.
        auto session = std::make_unique<Usb_session>(filter, _completions);
        _watcher = std::make_unique<Event_watcher>(session->context(), static_cast<Sigh &&>(sigh),
                                                   _last_raise, _raises);
        _session = std::move(session);
    }

    // Guards `_settings` alone. The time and the count are atomics instead, because the watcher's
    // thread writes them.
    std::mutex _mutex;
    Backend_settings _settings;

    /* Outlives the session: its end completes what is still in flight. */
    std::vector<Usb_completion> _completions;
    std::unique_ptr<Usb_session> _session;
    std::unique_ptr<Event_watcher> _watcher;
    std::atomic<Clock::rep> _last_raise{0};
    std::atomic<std::size_t> _raises{0};
};

// Built on the first call, from whichever of the two exported functions below comes first, so both
// work on the same object.
Linux_backend &linux_backend() {
    static Linux_backend backend;
    return backend;
}

} // namespace

extern "C" Backend_control &orbeln_usb_backend_control() {
    return linux_backend();
}

void libusb_orbeln_backend_init(Orbeln::Env &env, Orbeln::Allocator &,
                                Orbeln::Capability<Orbeln::Signal_context> sigh) {
    linux_backend().init(env, static_cast<Sigh &&>(sigh));
}
