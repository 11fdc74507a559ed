#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <backend_control.h>
#include <vfs/dirent.h>
#include <vfs/file_system.h>
#include <vfs/file_system_factory.h>

#include "base/configuration.h"
#include "check/check_tally.h"
#include "check/footprint.h"
#include "plugins/directory_records.h"
#include "plugins/host_env.h"
#include "plugins/out_parameters.h"

/* What runs before a check's cases: creating the file system and listing it. */
inline constexpr char const *OUTSIDE_CASES = "outside its cases (by create, or a listing)";

/*
 * One plug-in node of the configuration under check: its factory, and the
 * host environment its file systems are created in and measured against.
 * Every file system a check creates is destroyed again before the check ends.
 */
class Subject {
public:
    Subject(Configuration::Plugin const &plugin, std::string library,
            Vfs::File_system_factory &factory, Host_env &env, Backend_control &backend)
        : _plugin(plugin), _library(std::move(library)), _factory(factory), _env(env),
          _backend(backend) {}

    /* A new file system from the node; throws what the factory throws. */
    Vfs::File_system &create() { return *_factory.create(_env, _plugin.node); }

    void destroy(Vfs::File_system &fs) { Vfs::destroy_file_system(_env.heap(), &fs); }

    /*
     * The heap, the dispatchers and the capabilities now. The backend is shut
     * down first: it drops the capabilities it keeps from the last open.
     */
    Footprint footprint() {
        _backend.shutdown();
        return footprint_now();
    }

    /* The same, with the backend left as it is. */
    Footprint footprint_now();

    Host_env &env() { return _env; }
    Hosted::Heap &heap() { return _env.heap(); }
    std::string const &type() const { return _plugin.type; }
    std::string const &library() const { return _library; }

private:
    Configuration::Plugin const &_plugin;
    std::string _library;
    Vfs::File_system_factory &_factory;
    Host_env &_env;
    Backend_control &_backend;
};

/*
 * A file system of the subject, destroyed with this. What runs outside the
 * cases, its create and listings and its destroy, is told to `tally`.
 */
class Created_file_system {
public:
    Created_file_system(Subject &subject, Check_tally &tally)
        : _subject(subject), _tally(tally), _fs(_created(subject, tally)) {}
    ~Created_file_system() {
        /* Nothing of a destroy's script but the run's end, where vfs-host destroys it. */
        _tally.running("destroy of the file system", {});
        _subject.destroy(_fs);
    }

    Created_file_system(Created_file_system const &) = delete;
    Created_file_system &operator=(Created_file_system const &) = delete;

    Vfs::File_system &fs() const { return _fs; }

private:
    static Vfs::File_system &_created(Subject &subject, Check_tally &tally) {
        tally.running(OUTSIDE_CASES, {{}, {"ls /"}});
        return subject.create();
    }

    Subject &_subject;
    Check_tally &_tally;
    Vfs::File_system &_fs;
};

/* A directory read as vfs-host's `ls` reads it (read_records), with the entries it listed. */
struct Listing : Records_read {
    std::vector<Vfs::Dirent> entries;
};
Listing list_directory(Vfs::File_system &fs, char const *path, Orbeln::Allocator &alloc);
