#include "plain_file_system.h"

namespace {

/* The fault: the file says it is writeable, and a truncation succeeds that stat never shows. */
class Unseen_file_system : public Plain_file_system {
public:
    explicit Unseen_file_system(Vfs::Env &env) : Plain_file_system(env, {true, true, false}) {}

    Vfs::Ftruncate_result ftruncate(Vfs::Vfs_handle *, std::uint64_t) override {
        return Vfs::FTRUNCATE_OK;
    }
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Unseen_file_system>)
