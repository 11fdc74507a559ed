#include "base/result_names.h"

std::string name_of(Vfs::Node_type t) {
    switch (t) {
    case Vfs::DIRECTORY:
        return "DIRECTORY";
    case Vfs::DATA_FILE:
        return "DATA_FILE";
    }
    return std::to_string(static_cast<unsigned long>(t));
}

std::string rwx_of(Vfs::Node_rwx rwx) {
    return {rwx.readable ? 'r' : '-', rwx.writeable ? 'w' : '-', rwx.executable ? 'x' : '-'};
}
