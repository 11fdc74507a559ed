#pragma once

#include <string>

#include <vfs/types.h>

/*
 * The names of results as vfs-host prints them: the enumeration value's own
 * name, or its number where the value has no name.
 */
std::string name_of(Vfs::Open_result r);
std::string name_of(Vfs::Opendir_result r);
std::string name_of(Vfs::Openlink_result r);
std::string name_of(Vfs::Watch_result r);
std::string name_of(Vfs::Stat_result r);
std::string name_of(Vfs::Unlink_result r);
std::string name_of(Vfs::Rename_result r);
std::string name_of(Vfs::Read_result r);
std::string name_of(Vfs::Write_result r);
std::string name_of(Vfs::Sync_result r);
std::string name_of(Vfs::Ftruncate_result r);
std::string name_of(Vfs::Node_type t);

/* Access flags as `rwx`, a '-' for each flag not set. */
std::string rwx_of(Vfs::Node_rwx rwx);
