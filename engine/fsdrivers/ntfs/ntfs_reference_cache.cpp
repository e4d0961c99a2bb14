#include "engine/fsdrivers/ntfs/ntfs_reference_cache.h"

void NtfsReferenceCache::remember(const std::string& path, MFT_REF reference) {
    if (references_.size() >= kLimit && !references_.contains(path)) references_.clear();
    references_.insert_or_assign(path, reference);
}

ntfs_inode* NtfsReferenceCache::open(ntfs_volume* volume, const std::string& path) const {
    const auto found = references_.find(path);
    if (found == references_.end()) return nullptr;
    ntfs_inode* inode = ntfs_inode_open(volume, MREF(found->second));
    if (inode && ntfs_inode_reference(inode) != found->second) {
        ntfs_inode_close(inode);
        return nullptr;
    }
    return inode;
}

MFT_REF ntfs_inode_reference(const ntfs_inode* inode) {
    return MK_MREF(inode->mft_no, le16_to_cpu(inode->mrec->sequence_number));
}
