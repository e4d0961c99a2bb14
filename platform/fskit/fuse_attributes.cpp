/*
 * Turns a volume item's type and attributes into the stat and entry structures that FUSE replies
 * carry, with entryFor building on statFor and statFor on typeBits.
 */
#include "platform/fskit/fuse_attributes.h"

namespace tessarine::fskit {

mode_t typeBits(ItemType type) {
    switch (type) {
        case ItemType::directory:
            return S_IFDIR;
        case ItemType::symlink:
            return S_IFLNK;
        case ItemType::fifo:
            return S_IFIFO;
        case ItemType::charDevice:
            return S_IFCHR;
        case ItemType::blockDevice:
            return S_IFBLK;
        case ItemType::socket:
            return S_IFSOCK;
        default:
            return S_IFREG;
    }
}

struct stat statFor(const ItemAttributes& a) {
    struct stat st {};
    st.st_ino = a.fileID;
    // The mask keeps only permission, setuid, setgid and sticky bits, so the file type comes from
    // typeBits alone.
    st.st_mode = typeBits(a.type) | (a.mode & 07777);
    // A link count of 0 is shown as 1.
    st.st_nlink = a.linkCount ? a.linkCount : 1;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_size = static_cast<off_t>(a.size);
    // Counts 512-byte units, rounded up: 513 allocated bytes give 2.
    st.st_blocks = static_cast<blkcnt_t>((a.allocSize + 511) / 512);
    st.st_blksize = kMaxTransfer;
    st.st_atim = a.accessTime;
    st.st_mtim = a.modifyTime;
    st.st_ctim = a.changeTime;
    return st;
}

fuse_entry_param entryFor(fuse_ino_t nodeid, const ItemAttributes& attributes, double timeout) {
    fuse_entry_param entry{};
    entry.ino = nodeid;
    entry.generation = 0;
    entry.attr = statFor(attributes);
    entry.attr_timeout = timeout;
    entry.entry_timeout = timeout;
    return entry;
}

}  // namespace tessarine::fskit
