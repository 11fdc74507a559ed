#include <signal/signal_handler.h>

#include "plain_file_system.h"

namespace {

using Sigh = Orbeln::Capability<Orbeln::Signal_context>;

/* Where closed handles leave their capability references. */
alignas(Sigh) unsigned char kept[64][sizeof(Sigh)];
unsigned next_kept = 0;

/* A handle with a signal handler of its own at the entrypoint. */
class Signalled_handle : public Plain_file_system::Plain_handle {
public:
    Signalled_handle(Plain_file_system &fs, Orbeln::Allocator &alloc, Orbeln::Entrypoint &ep)
        : Plain_handle(fs, alloc), _signal(ep, *this, &Signalled_handle::_handle_signal) {}

    /* The fault: a reference on the handler's capability outlives the close. */
    ~Signalled_handle() override { new (kept[next_kept++ % 64]) Sigh(_signal); }

private:
    void _handle_signal() {}

    Orbeln::Signal_handler<Signalled_handle> _signal;
};

class Signalled_file_system : public Plain_file_system {
public:
    using Plain_file_system::Plain_file_system;

protected:
    Vfs::Vfs_handle *_new_handle(Orbeln::Allocator &alloc) override {
        return new (alloc) Signalled_handle(*this, alloc, _env.env().ep());
    }
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Signalled_file_system>)
