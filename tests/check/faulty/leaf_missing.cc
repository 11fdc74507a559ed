#include "plain_file_system.h"

namespace {

/* The fault: leaf_path answers with the path, whether or not it names a node. */
class Leafy_file_system : public Plain_file_system {
public:
    using Plain_file_system::Plain_file_system;

    char const *leaf_path(char const *path) override { return path; }
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Leafy_file_system>)
