#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <hosted/entrypoint.h>
#include <libusb/backend.h>
#include <sim_backend.h>

bool libusb_orbeln_backend_signaling = false;

namespace {

using Sigh = Orbeln::Capability<Orbeln::Signal_context>;
using Clock = std::chrono::steady_clock;

/*
 * The simulated device and its thread. Init runs on the entrypoint's thread;
 * the device thread only raises signals. The mutex guards the settings, the
 * capabilities and the rhythm; raises happen outside it, through a copy of
 * the active capability, so a raise never waits for an init or a shutdown.
 */
class Sim_backend final : public Backend_control {
public:
    /* Process exit without shutdown: no thread may outlive the object. */
    ~Sim_backend() override { shutdown(); }

    char const *name() const override { return "sim"; }

    void configure(Backend_settings const &settings) override {
        std::lock_guard<std::mutex> guard(_mutex);
        _settings = settings;
        _plug_at.reset();
    }

    bool raise_io_event() override {
        Sigh active;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (!_active.valid())
                return false;
            active = _active;
        }
        _raise(Hosted::Signal_transmitter(static_cast<Sigh &&>(active)));
        return true;
    }

    bool makes_up_events() const override { return true; }

    void handle_events() override { libusb_orbeln_backend_signaling = false; }

    /* A simulated device takes no transfers. */
    Usb_device_access *usb() override { return nullptr; }

    Clock::time_point last_raise() const override {
        return Clock::time_point(Clock::duration(_last_raise.load()));
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        if (_device.joinable())
            _device.join();

        Sigh dropped;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            dropped = static_cast<Sigh &&>(_active);
            _plug_at.reset();
            _rhythm_left = 0;
            _flood = false;
            _stop = false;
        }
        _raises = 0;
        _last_raise = Clock::time_point().time_since_epoch().count();
    }

    /*
     * Entrypoint's thread: waits for the device, then makes `sigh` the active
     * capability. The device is plugged device_delay after the first init
     * since the last configure or shutdown; later inits wait for that same
     * moment, which may have passed. An exception thrown by a handler the
     * wait dispatches passes through and leaves the backend as it was.
     */
    void init(Orbeln::Env &env, Sigh sigh) {
        Backend_settings settings;
        Clock::time_point plug_at;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            settings = _settings;
            if (!_plug_at)
                _plug_at = Clock::now() + settings.device_delay;
            plug_at = *_plug_at;
        }
        _serve_until(env, plug_at);
        _plug(static_cast<Sigh &&>(sigh), settings);
    }

    std::size_t raises() const override { return _raises.load(); }

    std::size_t kept_capabilities() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _active.valid() ? 1 : 0;
    }

private:
    /*
     * Keeps the entrypoint dispatching until `deadline`, so signals of other
     * handles flow while an open waits for its device. An entrypoint that is
     * not the hosted one cannot be served from here; then init just sleeps.
     */
    static void _serve_until(Orbeln::Env &env, Clock::time_point deadline) {
        if (Clock::now() >= deadline)
            return;
        auto *ep = dynamic_cast<Hosted::Entrypoint *>(&env.ep());
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            if (!ep) {
                std::this_thread::sleep_until(deadline);
                continue;
            }
            /* Rounded up: a zero timeout would poll without blocking. */
            ep->wait_and_dispatch(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
    }

    void _plug(Sigh sigh, Backend_settings const &settings) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            /* The capability replaced is never raised again: its reference goes. */
            _active = static_cast<Sigh &&>(sigh);
            bool const rhythm = settings.io_interval.count() > 0 && settings.io_events > 0;
            _rhythm_left = rhythm ? settings.io_events : 0;
            _interval = settings.io_interval;
            _next_tick = Clock::now() + _interval;
            _flood = settings.io_flood;
            if (!_device.joinable())
                _device = std::thread([this] { _run(); });
        }
        _wake.notify_all();
    }

    /* The device thread: the rhythm or the flood of the last plug, until shutdown. */
    void _run() {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stop) {
            if (_flood) {
                /* A batch between two looks at the settings, so that raising is all it does. */
                Hosted::Signal_transmitter const active(_active);
                lock.unlock();
                for (unsigned i = 0; i < FLOOD_BATCH; ++i)
                    _raise(active);
                lock.lock();
                continue;
            }
            if (_rhythm_left == 0) {
                _wake.wait(lock);
                continue;
            }
            if (Clock::now() < _next_tick) {
                _wake.wait_until(lock, _next_tick);
                continue;
            }
            _rhythm_left--;
            _next_tick += _interval;
            Sigh active = _active;
            lock.unlock();
            _raise(Hosted::Signal_transmitter(static_cast<Sigh &&>(active)));
            lock.lock();
        }
    }

    /* Any thread. The time is stored first, so a reader that sees the signal sees it too. */
    void _raise(Hosted::Signal_transmitter const &active) {
        _last_raise = Clock::now().time_since_epoch().count();
        _raises++;
        active.submit();
    }

    static constexpr unsigned FLOOD_BATCH = 1024;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    Backend_settings _settings;
    /* When the device is (or was) plugged; none before the first init. */
    std::optional<Clock::time_point> _plug_at;
    Sigh _active;
    unsigned _rhythm_left = 0;
    bool _flood = false;
    Clock::duration _interval{};
    Clock::time_point _next_tick;
    bool _stop = false;
    std::thread _device;

    std::atomic<std::size_t> _raises{0};
    std::atomic<Clock::rep> _last_raise{0};
};

Sim_backend &sim_backend() {
    static Sim_backend backend;
    return backend;
}

} // namespace

extern "C" Backend_control &orbeln_usb_backend_control() {
    return sim_backend();
}

void libusb_orbeln_backend_init(Orbeln::Env &env, Orbeln::Allocator &,
                                Orbeln::Capability<Orbeln::Signal_context> sigh) {
    sim_backend().init(env, static_cast<Sigh &&>(sigh));
}

std::size_t Sim::raises() {
    return sim_backend().raises();
}

std::size_t Sim::kept_capabilities() {
    return sim_backend().kept_capabilities();
}
