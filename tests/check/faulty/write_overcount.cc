#include "plain_file_system.h"

namespace {

/* The fault: a write succeeds and counts one byte more than it was given. */
class Overcounting_handle : public Plain_file_system::Plain_handle {
public:
    using Plain_handle::Plain_handle;

    Vfs::Write_result write(Orbeln::Const_byte_range_ptr const &src,
                            std::uint64_t &out_count) override {
        out_count = src.num_bytes + 1;
        return Vfs::WRITE_OK;
    }
};

class Overcounting_file_system : public Plain_file_system {
public:
    using Plain_file_system::Plain_file_system;

protected:
    Vfs::Vfs_handle *_new_handle(Orbeln::Allocator &alloc) override {
        return new (alloc) Overcounting_handle(*this, alloc);
    }
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Overcounting_file_system>)
