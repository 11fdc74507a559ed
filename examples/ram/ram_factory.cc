#include <util/xml_node_lookup.h>
#include <vfs/env.h>
#include <vfs/file_system_factory.h>

#include "ram_file_system.h"

namespace {

/* The default quota: 64 MiB. */
constexpr std::uint64_t DEFAULT_QUOTA = 64ull << 20;

/*
 * The bytes a quota attribute gives: decimal digits, then K, M or G for
 * KiB, MiB or GiB; the default for anything else.
 */
std::uint64_t quota_of(char const *text) {
    std::uint64_t value = 0;
    char const *c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        if (value > (UINT64_MAX - 9) / 10)
            return DEFAULT_QUOTA;
        value = value * 10 + std::uint64_t(*c - '0');
    }
    unsigned const shift = *c == 'K' ? 10 : *c == 'M' ? 20 : *c == 'G' ? 30 : 0;
    if (c == text || (shift && c[1]) || (!shift && *c) || value > UINT64_MAX >> shift)
        return DEFAULT_QUOTA;
    return value << shift;
}

/* Creates RAM file systems; the attribute "quota" bounds each (64M without it). */
class Ram_factory : public Vfs::File_system_factory {
public:
    Vfs::File_system *create(Vfs::Env &env, Orbeln::Xml_node const &config) override {
        Orbeln::String<64> const quota = config.attribute_or_default("quota", "");
        return new (env.alloc()) Ram_file_system(env.alloc(), quota_of(quota.text()));
    }
};

} // namespace

/* The plug-in's one exported symbol: the host calls it to obtain the factory. */
extern "C" [[gnu::visibility("default")]] Vfs::File_system_factory *vfs_file_system_factory() {
    static Ram_factory factory;
    return &factory;
}
