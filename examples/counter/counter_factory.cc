#include <util/xml_node_lookup.h>
#include <vfs/file_system_factory.h>

#include "counter_file_system.h"

namespace {

/* Creates counter file systems; the file is named by the attribute "name", "counter" without it. */
class Counter_factory : public Vfs::File_system_factory {
public:
    Vfs::File_system *create(Vfs::Env &env, Orbeln::Xml_node const &config) override {
        return new (env.alloc())
            Counter_file_system(config.attribute_or_default("name", "counter"));
    }
};

} // namespace

/* The plug-in's one exported symbol: the host calls it to obtain the factory. */
extern "C" [[gnu::visibility("default")]] Vfs::File_system_factory *vfs_file_system_factory() {
    static Counter_factory factory;
    return &factory;
}
