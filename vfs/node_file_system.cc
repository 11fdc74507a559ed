#include <vfs/node_file_system.h>
#include <vfs/own_handle.h>

namespace Vfs {

namespace {

Node_file_system::Node_handle &node(Vfs_handle &handle) {
    return static_cast<Node_file_system::Node_handle &>(handle);
}

Node_file_system::Node_handle const &node(Vfs_handle const &handle) {
    return static_cast<Node_file_system::Node_handle const &>(handle);
}

} // namespace

void Node_file_system::close(Vfs_handle *handle) {
    close_own_handle(*this, handle);
}

Write_result Node_file_system::write(Vfs_handle *handle, Orbeln::Const_byte_range_ptr const &src,
                                     std::uint64_t &out_count) {
    return handle ? node(*handle).write(src, out_count) : WRITE_ERR_INVALID;
}

Read_result Node_file_system::complete_read(Vfs_handle *handle, Orbeln::Byte_range_ptr const &dst,
                                            std::uint64_t &out_count) {
    return handle ? node(*handle).read(dst, out_count) : READ_ERR_INVALID;
}

bool Node_file_system::read_ready(Vfs_handle const &handle) const {
    return node(handle).read_ready();
}

bool Node_file_system::write_ready(Vfs_handle const &handle) const {
    return node(handle).write_ready();
}

bool Node_file_system::notify_read_ready(Vfs_handle *handle) {
    return handle && node(*handle).notify_read_ready();
}

Ftruncate_result Node_file_system::ftruncate(Vfs_handle *handle, std::uint64_t length) {
    return handle ? node(*handle).ftruncate(length) : FTRUNCATE_ERR_NO_PERM;
}

Sync_result Node_file_system::complete_sync(Vfs_handle *handle) {
    return handle ? node(*handle).sync() : SYNC_ERR_INVALID;
}

bool Node_file_system::update_modification_timestamp(Vfs_handle *handle, Timestamp time) {
    return handle && node(*handle).update_modification_timestamp(time);
}

} // namespace Vfs
