#include "commands/result_names.h"

namespace {

template <typename E>
std::string named(E value, std::initializer_list<std::pair<E, char const *>> names) {
    for (auto const &[v, name] : names)
        if (v == value)
            return name;
    return std::to_string(static_cast<unsigned long>(value));
}

} // namespace

using namespace Vfs;

std::string name_of(Open_result r) {
    return named(r, {{OPEN_ERR_NO_ENTRY, "OPEN_ERR_NO_ENTRY"}, {OPEN_OK, "OPEN_OK"}});
}

std::string name_of(Opendir_result r) {
    return named(r, {{OPENDIR_ERR_NO_ENTRY, "OPENDIR_ERR_NO_ENTRY"},
                     {OPENDIR_ERR_OUT_OF_RAM, "OPENDIR_ERR_OUT_OF_RAM"},
                     {OPENDIR_ERR_OUT_OF_CAPS, "OPENDIR_ERR_OUT_OF_CAPS"},
                     {OPENDIR_ERR_NO_PERM, "OPENDIR_ERR_NO_PERM"},
                     {OPENDIR_OK, "OPENDIR_OK"}});
}

std::string name_of(Openlink_result r) {
    return named(r, {{OPENLINK_ERR_NO_PERM, "OPENLINK_ERR_NO_PERM"}});
}

std::string name_of(Watch_result r) {
    return named(r, {{WATCH_ERR_NO_ENTRY, "WATCH_ERR_NO_ENTRY"},
                     {WATCH_ERR_NOT_WATCHABLE, "WATCH_ERR_NOT_WATCHABLE"}});
}

std::string name_of(Stat_result r) {
    return named(r, {{STAT_ERR_NO_ENTRY, "STAT_ERR_NO_ENTRY"}, {STAT_OK, "STAT_OK"}});
}

std::string name_of(Unlink_result r) {
    return named(r, {{UNLINK_ERR_NO_ENTRY, "UNLINK_ERR_NO_ENTRY"},
                     {UNLINK_ERR_NO_PERM, "UNLINK_ERR_NO_PERM"}});
}

std::string name_of(Rename_result r) {
    return named(r, {{RENAME_ERR_NO_ENTRY, "RENAME_ERR_NO_ENTRY"},
                     {RENAME_ERR_NO_PERM, "RENAME_ERR_NO_PERM"}});
}

std::string name_of(Read_result r) {
    return named(r, {{READ_ERR_INVALID, "READ_ERR_INVALID"},
                     {READ_ERR_UNSUPPORTED, "READ_ERR_UNSUPPORTED"},
                     {READ_OK, "READ_OK"}});
}

std::string name_of(Write_result r) {
    return named(r, {{WRITE_ERR_INVALID, "WRITE_ERR_INVALID"},
                     {WRITE_ERR_UNSUPPORTED, "WRITE_ERR_UNSUPPORTED"}});
}

std::string name_of(Sync_result r) {
    return named(r, {{SYNC_ERR_INVALID, "SYNC_ERR_INVALID"}, {SYNC_OK, "SYNC_OK"}});
}

std::string name_of(Ftruncate_result r) {
    return named(r, {{FTRUNCATE_ERR_NO_PERM, "FTRUNCATE_ERR_NO_PERM"}});
}

std::string name_of(Node_type t) {
    return named(t, {{DIRECTORY, "DIRECTORY"}, {DATA_FILE, "DATA_FILE"}});
}

std::string rwx_of(Node_rwx rwx) {
    return {rwx.readable ? 'r' : '-', rwx.writeable ? 'w' : '-', rwx.executable ? 'x' : '-'};
}
