/*
 * What one host call costs through the libusb file system, against the floor:
 * a direct call of an inline function that gives the same answer.
 *   vfs/<via>/stat, floor/stat              stat of "/libusb"
 *   floor/stat_behind_call                  the stat floor behind one indirect call, as
 *                                           the interface makes the host call stat
 *   vfs/<via>/read_ready, floor/read_ready  read readiness of the open file
 *   vfs/<via>/dir_read, floor/dir_read      one 144-byte entry of the root
 *   vfs/<via>/open_close, floor/open_close  open of the file and its close
 *   floor/read_ready_two_calls              the flag read behind two indirect calls,
 *                                           as the interface makes the host call it
 *   part/log_line, part/signal_handler      what an open does beyond its floor: one
 *                                           line through the log, and a signal handler
 *                                           bound to the entrypoint and dissolved
 * <via> is "plugin" (the loaded vfs_libusb.lib.so) or "static" (the file
 * system linked in), as the build has it.
 */

#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <libusb/backend.h>
#include <orbeln/log.h>
#include <plugin/libusb_file_system.h>
#include <signal/signal_handler.h>
#include <vfs/directory_service.h>
#include <vfs/dirent.h>

#include "bench_backend.h"
#include "libusb_source.h"
#include "quiet_stderr.h"
#include <plugins/host_env.h>

namespace {

char const file_name[] = "libusb";

/* The file system of one benchmark, with the file and the root directory opened. */
class Mounted {
public:
    Mounted() {
        _fs.open("/libusb", 0, &_file, _env.alloc());
        _fs.opendir("/", false, &_dir, _env.alloc());
    }

    ~Mounted() {
        if (_dir)
            _fs.close(_dir);
        if (_file)
            _fs.close(_file);
        Bench_backend::forget();
    }

    Mounted(Mounted const &) = delete;
    Mounted &operator=(Mounted const &) = delete;

    bool ready() const { return _file && _dir; }

    Vfs::File_system &fs() { return _fs; }
    Vfs::Vfs_handle &file() { return *_file; }
    Vfs::Vfs_handle &dir() { return *_dir; }

private:
    Host_env _env;
    Libusb_source _source{_env};
    Vfs::File_system &_fs{_source.fs()};
    Vfs::Vfs_handle *_file = nullptr;
    Vfs::Vfs_handle *_dir = nullptr;
};

/* The floors: the same answers, computed inline where they are asked. */

/*
 * Whether `path` names the file: a first character, then the name, compared
 * character by character up to the name's NUL, which the compiler unrolls.
 */
inline bool floor_is_file_path(char const *path) {
    if (path[0] == 0)
        return false;
    for (std::size_t i = 0; i < sizeof(file_name); i++)
        if (path[1 + i] != file_name[i])
            return false;
    return true;
}

inline Vfs::Stat_result floor_stat(char const *path, Vfs::Directory_service::Stat &out,
                                   std::uintptr_t device) {
    out = Vfs::Directory_service::Stat{};
    out.device = device;
    if (!floor_is_file_path(path))
        return Vfs::STAT_ERR_NO_ENTRY;
    out.node_type = Vfs::DATA_FILE;
    out.rwx = {true, false, false};
    out.inode = 1;
    return Vfs::STAT_OK;
}

inline bool floor_read_ready(bool const &flag) {
    return flag;
}

/*
 * The entry written in place, field by field, the name's field cleared and
 * the name copied in: no record built elsewhere and copied over.
 */
inline Vfs::Read_result floor_dir_read(void const *dir, char *dst, std::uint64_t &out_count) {
    std::uint64_t const fileno = reinterpret_cast<std::uintptr_t>(dir);
    Vfs::Dirent_type const type = Vfs::dirent_type_of(Vfs::DATA_FILE);
    Vfs::Node_rwx const rwx{true, false, false};
    std::memset(dst + offsetof(Vfs::Dirent, name), 0, sizeof(Vfs::Dirent::name));
    std::memcpy(dst + offsetof(Vfs::Dirent, name), file_name, sizeof(file_name));
    std::memcpy(dst + offsetof(Vfs::Dirent, fileno), &fileno, sizeof(fileno));
    std::memcpy(dst + offsetof(Vfs::Dirent, type), &type, sizeof(type));
    std::memcpy(dst + offsetof(Vfs::Dirent, rwx), &rwx, sizeof(rwx));
    out_count = sizeof(Vfs::Dirent);
    return Vfs::READ_OK;
}

void check(benchmark::State &state, bool ok, char const *what) {
    if (!ok)
        state.SkipWithError(what);
}

void BM_stat(benchmark::State &state) {
    Mounted mounted;
    Vfs::Directory_service::Stat st{};
    char const *path = "/libusb";
    check(state, mounted.ready() && mounted.fs().stat(path, st) == Vfs::STAT_OK, "stat fails");
    for (auto _ : state) {
        benchmark::DoNotOptimize(path);
        Vfs::Stat_result result = mounted.fs().stat(path, st);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(st);
    }
}

/*
 * Aligned to a cache line: where its short loop falls across a line boundary
 * it runs up to half again as long, which code added elsewhere in this file
 * would otherwise decide.
 */
[[gnu::aligned(64)]] void BM_floor_stat(benchmark::State &state) {
    Vfs::Directory_service::Stat st{};
    char const *path = "/libusb";
    std::uintptr_t const device = reinterpret_cast<std::uintptr_t>(&st);
    check(state, floor_stat(path, st, device) == Vfs::STAT_OK, "stat fails");
    for (auto _ : state) {
        benchmark::DoNotOptimize(path);
        Vfs::Stat_result result = floor_stat(path, st, device);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(st);
    }
}

/* The stat floor behind one indirect call the compiler cannot see through, as the host calls stat.
 */
struct Floor_stat_service {
    virtual ~Floor_stat_service() = default;
    virtual Vfs::Stat_result stat(char const *path, Vfs::Directory_service::Stat &out) = 0;
};

struct Floor_stat_file_system final : Floor_stat_service {
    [[gnu::noinline]] Vfs::Stat_result stat(char const *path,
                                            Vfs::Directory_service::Stat &out) override {
        return floor_stat(path, out, reinterpret_cast<std::uintptr_t>(this));
    }
};

void BM_floor_stat_behind_call(benchmark::State &state) {
    Floor_stat_file_system fs;
    Floor_stat_service *via = &fs;
    Vfs::Directory_service::Stat st{};
    char const *path = "/libusb";
    for (auto _ : state) {
        benchmark::DoNotOptimize(via);
        benchmark::DoNotOptimize(path);
        Vfs::Stat_result result = via->stat(path, st);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(st);
    }
}

void BM_read_ready(benchmark::State &state) {
    Mounted mounted;
    check(state, mounted.ready(), "opening failed");
    Vfs::Vfs_handle *handle = mounted.ready() ? &mounted.file() : nullptr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle);
        bool ready = mounted.fs().read_ready(*handle);
        benchmark::DoNotOptimize(ready);
    }
}

void BM_floor_read_ready(benchmark::State &state) {
    bool const *flag = &libusb_orbeln_backend_signaling;
    for (auto _ : state) {
        benchmark::DoNotOptimize(flag);
        bool ready = floor_read_ready(*flag);
        benchmark::DoNotOptimize(ready);
    }
}

/*
 * The interface's road to the flag: the file system's `read_ready`, then the
 * handle's, each an indirect call the compiler cannot see through.
 */
struct Floor_handle {
    virtual ~Floor_handle() = default;
    virtual bool read_ready() const = 0;
};

struct Floor_file_system {
    virtual ~Floor_file_system() = default;
    virtual bool read_ready(Floor_handle const &handle) const = 0;
};

struct Floor_flag_handle final : Floor_handle {
    [[gnu::noinline]] bool read_ready() const override { return libusb_orbeln_backend_signaling; }
};

struct Floor_forwarding_file_system final : Floor_file_system {
    [[gnu::noinline]] bool read_ready(Floor_handle const &handle) const override {
        return handle.read_ready();
    }
};

void BM_floor_read_ready_two_calls(benchmark::State &state) {
    Floor_flag_handle const handle;
    Floor_forwarding_file_system const fs;
    Floor_file_system const *via = &fs;
    Floor_handle const *target = &handle;
    for (auto _ : state) {
        benchmark::DoNotOptimize(via);
        benchmark::DoNotOptimize(target);
        bool ready = via->read_ready(*target);
        benchmark::DoNotOptimize(ready);
    }
}

void BM_open_close(benchmark::State &state) {
    Host_env env;
    Libusb_source source(env);
    Vfs::File_system &fs = source.fs();
    char const *path = "/libusb";
    bool failed = false;
    {
        Quiet_stderr const quiet;
        for (auto _ : state) {
            benchmark::DoNotOptimize(path);
            Vfs::Vfs_handle *handle = nullptr;
            failed |= fs.open(path, 0, &handle, env.alloc()) != Vfs::OPEN_OK;
            benchmark::DoNotOptimize(handle);
            fs.close(handle);
        }
    }
    Bench_backend::forget();
    check(state, !failed, "an open failed");
}

/* Writes one log line the cheapest way the log allows: one write of the line, end included. */
template <std::size_t N>
void floor_log_line(char const (&line)[N]) {
    [[maybe_unused]] ssize_t const written = ::write(STDERR_FILENO, line, N - 1);
}

/*
 * What an open and a close cannot do without: the path check, the handle's
 * allocation from the host's allocator and its release, and the two lines
 * of the log, one write each.
 */
void BM_floor_open_close(benchmark::State &state) {
    Host_env env;
    Orbeln::Allocator &alloc = env.alloc();
    char const *path = "/libusb";
    Quiet_stderr const quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(path);
        if (!floor_is_file_path(path))
            continue;
        void *handle = operator new(sizeof(Libusb_file_system::Libusb_vfs_handle), alloc);
        floor_log_line("libusb: waiting until device is plugged...\n");
        floor_log_line("libusb: device is plugged\n");
        benchmark::DoNotOptimize(handle);
        operator delete(handle, static_cast<Orbeln::Deallocator &>(alloc));
    }
}

void BM_part_log_line(benchmark::State &state) {
    Quiet_stderr const quiet;
    for (auto _ : state)
        Orbeln::log_message(Orbeln::Log::LOG, "libusb: device is plugged");
}

/* What a handle binds its signal handler to; its dispatch is never called here. */
struct Dispatch_target {
    void handle() {}
};

void BM_part_signal_handler(benchmark::State &state) {
    Host_env env;
    Orbeln::Entrypoint &ep = env.env().ep();
    Dispatch_target target;
    for (auto _ : state) {
        Orbeln::Io_signal_handler<Dispatch_target> const handler(ep, target,
                                                                 &Dispatch_target::handle);
        benchmark::DoNotOptimize(&handler);
    }
}

void BM_dir_read(benchmark::State &state) {
    Mounted mounted;
    alignas(8) char buffer[sizeof(Vfs::Dirent)] = {};
    Orbeln::Byte_range_ptr const dst{buffer, sizeof(buffer)};
    std::uint64_t count = 0;
    check(state,
          mounted.ready() &&
              mounted.fs().complete_read(&mounted.dir(), dst, count) == Vfs::READ_OK &&
              std::strcmp(buffer + offsetof(Vfs::Dirent, name), file_name) == 0,
          "the directory read fails");
    Vfs::Vfs_handle *dir = mounted.ready() ? &mounted.dir() : nullptr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dir);
        dir->seek(0);
        Vfs::Read_result result = mounted.fs().complete_read(dir, dst, count);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
}

void BM_floor_dir_read(benchmark::State &state) {
    alignas(8) char buffer[sizeof(Vfs::Dirent)] = {};
    std::uint64_t count = 0;
    void const *dir = &buffer;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dir);
        Vfs::Read_result result = floor_dir_read(dir, buffer, count);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
}

[[maybe_unused]] bool const registered = [] {
    std::string const via = std::string("vfs/") + Libusb_source::via();
    benchmark::RegisterBenchmark((via + "/stat").c_str(), BM_stat);
    benchmark::RegisterBenchmark((via + "/read_ready").c_str(), BM_read_ready);
    benchmark::RegisterBenchmark((via + "/dir_read").c_str(), BM_dir_read);
    benchmark::RegisterBenchmark((via + "/open_close").c_str(), BM_open_close);
    benchmark::RegisterBenchmark("floor/stat", BM_floor_stat);
    benchmark::RegisterBenchmark("floor/stat_behind_call", BM_floor_stat_behind_call);
    benchmark::RegisterBenchmark("floor/read_ready_two_calls", BM_floor_read_ready_two_calls);
    benchmark::RegisterBenchmark("floor/open_close", BM_floor_open_close);
    benchmark::RegisterBenchmark("part/log_line", BM_part_log_line);
    benchmark::RegisterBenchmark("part/signal_handler", BM_part_signal_handler);
    benchmark::RegisterBenchmark("floor/read_ready", BM_floor_read_ready);
    benchmark::RegisterBenchmark("floor/dir_read", BM_floor_dir_read);
    return true;
}();

} // namespace
