/*
 * Serves reads, writes, seeks and resizing of one file through its open unnamed data stream.
 * open() takes over the inode and copies its times into the object; close() writes changed times
 * back and releases stream and inode. In between, `position` is the shared cursor that read and
 * write advance, seek sets, and dataRun and setEndOfFile use.
 */
#include "engine/fsdrivers/ntfs/ntfs_file_object.h"

#include <cerrno>

#include "engine/fsdrivers/ntfs/intfs.h"
#include "engine/fsdrivers/ntfs/ntfs_device.h"

namespace {

// Callers clear errno before the library call, so a stale value is not reported; a failure that
// sets none becomes EIO.
int failureCode() { return errno ? errno : EIO; }

}  // namespace

cNtfsFileObject::~cNtfsFileObject() { close(); }

bool cNtfsFileObject::open(ntfs_inode* inode) {
    if (!inode) return false;
    data = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0);
    if (!data) {
        // The inode belongs to this object from the call on, so it is closed even when the stream
        // cannot be opened.
        ntfs_inode_close(inode);
        return false;
    }
    creationTime = sle64_to_cpu(inode->creation_time);
    lastAccessTime = sle64_to_cpu(inode->last_access_time);
    lastWriteTime = sle64_to_cpu(inode->last_data_change_time);
    return true;
}

int32_t cNtfsFileObject::read(void* buffer, uint32_t length, int32_t* bytesRead) {
    if (!data || !(flags & kOpenRead)) return -1;
    errno = 0;
    const s64 got = ntfs_attr_pread(data, static_cast<s64>(position), length, buffer);
    if (got < 0) return failureCode();
    position += static_cast<uint64_t>(got);
    // Fewer bytes than asked for, or none at the end of the file, is still success; callers must
    // look at the count.
    if (bytesRead) *bytesRead = static_cast<int32_t>(got);
    return 0;
}

std::optional<iFileObject::DataRun> cNtfsFileObject::dataRun(uint32_t length) {
    // A compressed or encrypted stream's clusters are not its bytes (the
    // library reads the attribute's flags for the one and the file's for
    // the other), and past the initialized size a read gives zeros.
    const uint64_t end = position + length;
    // Only a read-only volume qualifies, since writes could move the clusters after the run is
    // handed out. `end < position` catches a sum that wrapped round.
    if (!data || !(flags & kOpenRead) || !NVolReadOnly(volume_) || length == 0 || !NAttrNonResident(data) ||
        (data->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED)) || NAttrCompressed(data) ||
        NAttrEncrypted(data) || end < position || end > uint64_t(data->initialized_size) ||
        end > uint64_t(data->data_size))
        return std::nullopt;
    const uint32_t bits = volume_->cluster_size_bits;
    // With 4096-byte clusters (bits 12), 1000 bytes at position 5000 lie wholly in cluster 1 of
    // the stream. If its run starts at VCN 0 and LCN 100, the volume cluster is 101 and the byte
    // is 101 * 4096 + 904 = 414600.
    const VCN first = static_cast<VCN>(position >> bits), last = static_cast<VCN>((end - 1) >> bits);
    const runlist_element* run = ntfs_attr_find_vcn(data, first);
    // A negative LCN marks a hole or an unmapped part, which has no place on the volume. The last
    // cluster must lie in the same run, as only one contiguous range can be returned.
    if (!run || run->lcn < 0 || last >= run->vcn + run->length) return std::nullopt;
    // A hostile run's cluster past the volume would wrap round in bytes.
    const LCN cluster = run->lcn + (first - run->vcn);
    if (cluster >= volume_->nr_clusters) return std::nullopt;
    const uint64_t byte = (static_cast<uint64_t>(cluster) << bits) + (position & (uint64_t{volume_->cluster_size} - 1));
    return ntfs_device_data_run(volume_->dev, static_cast<int64_t>(byte), length);
}

int64_t cNtfsFileObject::seek(int64_t offset, int32_t mode) {
    // A mode other than current or end counts from the start of the file.
    int64_t base = 0;
    if (mode == kSeekCurrent) base = static_cast<int64_t>(position);
    if (mode == kSeekEnd) base = static_cast<int64_t>(getSize(nullptr));
    // A target outside signed 64 bits is no position: refused, nothing moves.
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) return -1;
    position = static_cast<uint64_t>(target);
    return target;
}

int32_t cNtfsFileObject::write(const void* buffer, uint32_t length, int32_t* bytesWritten) {
    if (!data || !(flags & kOpenWrite)) return -1;
    errno = 0;
    const s64 put = ntfs_attr_pwrite(data, static_cast<s64>(position), length, buffer);
    if (put < 0) return failureCode();
    // The device is marked only after a successful write, and the cursor moves by what was really
    // written, which may be less than length.
    ntfs_mark_device_dirty(volume_);
    position += static_cast<uint64_t>(put);
    if (bytesWritten) *bytesWritten = static_cast<int32_t>(put);
    return 0;
}

int32_t cNtfsFileObject::close() {
    if (!data) return -1;
    // The inode is fetched through the stream, so this must come before ntfs_attr_close frees it;
    // the stream is closed before the inode it belongs to.
    ntfs_inode* inode = data->ni;
    bool changed = false;
    // Times are compared first, so closing a file whose times did not change does not mark its
    // inode dirty.
    auto apply = [&changed](ntfs_time& stored, uint64_t ticks) {
        if (static_cast<uint64_t>(sle64_to_cpu(stored)) == ticks) return;
        stored = cpu_to_sle64(ticks);
        changed = true;
    };
    apply(inode->creation_time, creationTime);
    apply(inode->last_access_time, lastAccessTime);
    apply(inode->last_data_change_time, lastWriteTime);
    if (changed) ntfs_inode_mark_dirty(inode);
    ntfs_attr_close(data);
    ntfs_inode_close(inode);
    // Clearing the pointer makes a second close, such as the destructor's after an explicit one,
    // return -1 without touching freed memory.
    data = nullptr;
    return 0;
}

int32_t cNtfsFileObject::setEndOfFile() {
    if (!data) return -1;
    // The cursor becomes the new size, so the stream shrinks or grows to wherever the last seek or
    // transfer left it.
    const int rc = ntfs_attr_truncate(data, static_cast<s64>(position));
    if (rc != 0) return rc;
    ntfs_mark_device_dirty(volume_);
    return 0;
}

uint64_t cNtfsFileObject::getSize(uint64_t* positionOut) {
    if (positionOut) *positionOut = position;
    // Without an open stream the size is reported as all ones, though the position has already
    // been handed out.
    if (!data) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(data->data_size);
}

bool cNtfsFileObject::isEndOfFile() { return getSize(nullptr) == position; }
