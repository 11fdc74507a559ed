#pragma once

#include <stdexcept>
#include <string>
#include <vector>

/* A plug-in or backend that cannot be found or loaded. */
class Load_error : public std::runtime_error {
public:
    explicit Load_error(std::string const &what) : std::runtime_error(what) {}
};

/*
 * A shared library loaded with immediate binding. Loaded libraries stay in
 * the process until it exits: a plug-in's static factory and a backend's
 * threads live that long.
 */
class Shared_library {
public:
    /* Loads `path`; `global` makes its symbols resolve later libraries' references. */
    Shared_library(std::string const &path, bool global);

    /* The address of `name`; throws Load_error when the library lacks it. */
    void *symbol(char const *name) const;

    /* The address of `name`, or null when the library lacks it. */
    void *optional_symbol(char const *name) const;

    std::string const &path() const { return _path; }

private:
    std::string _path;
    void *_handle;
};

/*
 * The folders searched for plug-ins and backends, in order: the --plugin-dir
 * folders, those of VFS_HOST_PLUGIN_PATH (colon-separated), then the ones
 * beside the vfs-host executable (its build tree, or an installed tree).
 */
std::vector<std::string> search_dirs(std::vector<std::string> const &plugin_dirs);

/* The first of `dirs` that holds `file`, joined with it; throws Load_error naming the search. */
std::string find_library(std::string const &file, std::vector<std::string> const &dirs);
