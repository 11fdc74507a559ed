/*
 * The single-file file system's namespace over arbitrary bytes. The first
 * byte gives the length of the configured name, whose bytes follow; the rest
 * is a sequence of operations, each an opcode byte and its operands (paths
 * as a length byte and that many bytes, seek positions as 8 bytes, buffer
 * sizes as 2). Every answer is checked against the path rules computed here
 * on their own: the root is "" or "/"; the file is any path one character
 * longer than the name whose characters from the second on equal it. A
 * directory read must write one record at most, and nothing from byte 143
 * of the buffer on.
 */

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <hosted/heap.h>
#include <vfs/dirent.h>
#include <vfs/single_file_system.h>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

/* The least a file system over Vfs::Single_file_system must add: it opens nothing. */
class Namespace_file_system : public Vfs::Single_file_system {
public:
    explicit Namespace_file_system(Orbeln::Filename const &name)
        : Single_file_system(Vfs::DATA_FILE, Vfs::Node_rwx{true, false, true}, name) {}

    Vfs::Open_result open(char const *, std::uint32_t, Vfs::Vfs_handle **,
                          Orbeln::Allocator &) override {
        return Vfs::OPEN_ERR_NO_ENTRY;
    }

    char const *type() override { return "namespace"; }
};

/* Reads operands from the input; past its end every read gives zeros. */
class Input {
public:
    Input(std::uint8_t const *data, std::size_t size) : _data(data), _size(size) {}

    bool done() const { return _pos >= _size; }

    std::uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }

    std::string bytes(std::size_t n) {
        std::string s;
        while (n-- && _pos < _size)
            s.push_back(static_cast<char>(_data[_pos++]));
        return s;
    }

    /* A path of up to 71 bytes: names around the 63-character limit are reachable. */
    std::string path() { return bytes(byte() % 72); }

    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | byte();
        return v;
    }

private:
    std::uint8_t const *_data;
    std::size_t _size;
    std::size_t _pos = 0;
};

/* The rules, written from their definition. `name` is the file name's text. */
struct Rules {
    std::string name;

    static bool root(std::string_view path) { return path.empty() || path == "/"; }

    bool file(std::string_view path) const {
        return path.size() == name.size() + 1 && path.substr(1) == name;
    }
};

constexpr std::size_t RECORD = 144;
constexpr std::size_t BUFFER = 320;
constexpr unsigned char MARKER = 0xa5;

void check_stat(Namespace_file_system &fs, Rules const &rules, std::string const &path) {
    Vfs::Directory_service::Stat st;
    std::memset(&st, MARKER, sizeof st);
    Vfs::Stat_result const result = fs.stat(path.c_str(), st);
    std::string_view const p(path.c_str());
    bool const root = Rules::root(p);
    bool const file = !root && rules.file(p);
    check(result == (root || file ? Vfs::STAT_OK : Vfs::STAT_ERR_NO_ENTRY));
    check(st.device == reinterpret_cast<std::uintptr_t>(&fs));
    check(st.size == 0 && st.modification_time.value == 0);
    check(st.inode == (file ? 1u : 0u));
    check(st.node_type == (file ? Vfs::DATA_FILE : Vfs::DIRECTORY));
    check(st.rwx.readable == file && !st.rwx.writeable && st.rwx.executable == file);
}

void check_directory_reads(Namespace_file_system &fs, Rules const &rules, Input &in,
                           Hosted::Heap &heap) {
    std::string const path = in.path();
    bool const create = in.byte() & 1;
    Vfs::Vfs_handle *const untouched = reinterpret_cast<Vfs::Vfs_handle *>(0x5eed0);
    Vfs::Vfs_handle *handle = untouched;
    Vfs::Opendir_result const result = fs.opendir(path.c_str(), create, &handle, heap);
    std::string_view const p(path.c_str());
    if (!Rules::root(p) || create) {
        check(result == (Rules::root(p) ? Vfs::OPENDIR_ERR_NO_PERM : Vfs::OPENDIR_ERR_NO_ENTRY));
        check(handle == untouched);
        return;
    }
    check(result == Vfs::OPENDIR_OK && handle != untouched && handle != nullptr);

    for (unsigned reads = in.byte() % 8; reads-- && !in.done();) {
        std::uint64_t const seek = in.u64();
        std::size_t const size = (in.byte() << 8 | in.byte()) % (BUFFER + 1);
        handle->seek(seek);
        unsigned char buffer[BUFFER];
        std::memset(buffer, MARKER, sizeof buffer);
        std::uint64_t count = 0x5eed;
        Vfs::Read_result const r =
            fs.complete_read(handle, {reinterpret_cast<char *>(buffer), size}, count);
        if (size < RECORD) {
            check(r == Vfs::READ_ERR_INVALID && count == 0);
            for (unsigned char b : buffer)
                check(b == MARKER);
            continue;
        }
        check(r == Vfs::READ_OK && count == RECORD);
        for (std::size_t i = RECORD - 1; i < BUFFER; ++i)
            check(buffer[i] == MARKER);
        Vfs::Dirent d;
        std::memcpy(&d, buffer, RECORD);
        bool const entry = seek < RECORD;
        check(d.fileno == reinterpret_cast<std::uintptr_t>(handle));
        check(d.type == (entry ? Vfs::Dirent_type(3) : Vfs::Dirent_type(0)));
        check(d.rwx.readable == entry && !d.rwx.writeable && d.rwx.executable == entry);
        std::string const expected = entry ? rules.name : "";
        check(std::memcmp(d.name, expected.c_str(), expected.size()) == 0);
        for (std::size_t i = expected.size(); i < sizeof d.name; ++i)
            check(d.name[i] == 0);
    }
    fs.close(handle);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const *data, std::size_t size) {
    Input in(data, size);
    std::string const configured = in.bytes(in.byte() % 80);
    Orbeln::Filename const name(Orbeln::Const_byte_range_ptr{configured.data(), configured.size()});
    /* The name holds the configured bytes up to a NUL, at most 63 of them. */
    Rules const rules{std::string(std::string_view(configured.c_str()).substr(0, 63))};

    Namespace_file_system fs(name);
    Hosted::Heap heap;

    while (!in.done()) {
        switch (in.byte() % 8) {
        case 0:
            check_stat(fs, rules, in.path());
            break;
        case 1: {
            std::string const path = in.path();
            std::string_view const p(path.c_str());
            check(fs.directory(path.c_str()) == Rules::root(p));
            check(fs.num_dirent(path.c_str()) == (Rules::root(p) ? 1u : 0u));
            break;
        }
        case 2: {
            std::string const path = in.path();
            char const *const leaf = fs.leaf_path(path.c_str());
            check(leaf == (rules.file(path.c_str()) ? path.c_str() : nullptr));
            break;
        }
        case 3: {
            std::string const path = in.path();
            check(fs.unlink(path.c_str()) ==
                  (rules.file(path.c_str()) ? Vfs::UNLINK_ERR_NO_PERM : Vfs::UNLINK_ERR_NO_ENTRY));
            break;
        }
        case 4: {
            std::string const from = in.path();
            std::string const to = in.path();
            bool const counts = rules.file(from.c_str()) || rules.file(to.c_str());
            check(fs.rename(from.c_str(), to.c_str()) ==
                  (counts ? Vfs::RENAME_ERR_NO_PERM : Vfs::RENAME_ERR_NO_ENTRY));
            break;
        }
        case 5: {
            std::string const path = in.path();
            Vfs::Vfs_watch_handle *const untouched =
                reinterpret_cast<Vfs::Vfs_watch_handle *>(0x5eed0);
            Vfs::Vfs_watch_handle *watch = untouched;
            check(fs.watch(path.c_str(), &watch, heap) == (rules.file(path.c_str())
                                                               ? Vfs::WATCH_ERR_NOT_WATCHABLE
                                                               : Vfs::WATCH_ERR_NO_ENTRY));
            check(watch == untouched);
            break;
        }
        default:
            check_directory_reads(fs, rules, in, heap);
            break;
        }
    }
    check(heap.bytes_outstanding() == 0 && heap.blocks_outstanding() == 0);
    return 0;
}
