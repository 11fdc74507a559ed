#include "plain_file_system.h"

namespace {

/* The fault: stat of a name that does not exist answers STAT_OK. */
class Agreeing_file_system : public Plain_file_system {
public:
    using Plain_file_system::Plain_file_system;

    Vfs::Stat_result stat(char const *path, Stat &out) override {
        Plain_file_system::stat(path, out);
        return Vfs::STAT_OK;
    }
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Agreeing_file_system>)
