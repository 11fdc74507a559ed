#include "mount/directory_connection.h"

#include <vector>

int Directory_connection::readdir(fuse_req_t req, std::size_t size, std::uint64_t offset) {
    std::vector<char> buf(size);
    std::size_t used = 0;
    for (std::uint64_t index = offset;; ++index) {
        Listed_entry const e = _source.entry(_node, _handle, index);
        if (e.kind == Listed_entry::Kind::END)
            break;
        if (e.kind == Listed_entry::Kind::SKIP)
            continue;
        std::size_t const n = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(),
                                                &e.attr, static_cast<off_t>(index + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
    return ANSWERED;
}
