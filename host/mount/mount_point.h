#pragma once

#include <stdexcept>
#include <string>

/* Why a mount cannot be made; its text is one line for the user. */
class Mount_error : public std::runtime_error {
public:
    explicit Mount_error(std::string const &what) : std::runtime_error(what) {}
};

/*
 * Checks, before anything is mounted, what would make the mount fail or
 * leave a confusing state: `path` must be an existing directory that is not
 * already the root of a mount (a dead FUSE mount, whose server ended without
 * unmounting, is named as such, with the command that clears it); the FUSE device must open; a user
 * without the right to mount needs fusermount3 on the PATH. Throws Mount_error.
 */
void check_mount_point(std::string const &path);

/* Whether the directory `path` holds anything, which a mount there hides while it lasts. */
bool holds_entries(std::string const &path);
void check_fuse_access();
