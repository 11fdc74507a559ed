#pragma once

#include <string>

#include <vfs/result_table.h>
#include <vfs/types.h>

/*
 * The name of a result as vfs-host prints it: the enumeration value's own
 * name, or its number where the value has no name.
 */
template <typename E>
requires requires(E r) {
    results_of(r);
}
std::string name_of(E r) {
    Result_entry<E> const *const entry = result_entry(r);
    return entry ? entry->name : std::to_string(static_cast<unsigned long>(r));
}

/* The same for a node type. */
std::string name_of(Vfs::Node_type t);

/* Access flags as `rwx`, a '-' for each flag not set. */
std::string rwx_of(Vfs::Node_rwx rwx);
