#include "engine/fsdrivers/ntfs/ntfs_reference_cache.h"

void NtfsReferenceCache::remember(const std::string& path, MFT_REF reference) {
    if (references_.size() >= kLimit && !references_.contains(path)) references_.clear();
    references_.insert_or_assign(path, reference);
}

bool NtfsReferenceCache::find(const std::string& path, MFT_REF& reference) const {
    const auto found = references_.find(path);
    if (found == references_.end()) return false;
    reference = found->second;
    return true;
}

MFT_REF ntfs_inode_reference(const ntfs_inode* inode) {
    return MK_MREF(inode->mft_no, le16_to_cpu(inode->mrec->sequence_number));
}
