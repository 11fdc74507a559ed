#include "plain_file_system.h"

namespace {

/* The fault: sync answers 9, which is no value of Sync_result. */
class Odd_handle : public Plain_file_system::Plain_handle {
public:
    using Plain_handle::Plain_handle;

    Vfs::Sync_result sync() override { return static_cast<Vfs::Sync_result>(9); }
};

class Odd_file_system : public Plain_file_system {
public:
    using Plain_file_system::Plain_file_system;

protected:
    Vfs::Vfs_handle *_new_handle(Orbeln::Allocator &alloc) override {
        return new (alloc) Odd_handle(*this, alloc);
    }
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Odd_file_system>)
