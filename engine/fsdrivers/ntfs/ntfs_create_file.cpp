/*
 * Makes a new inode for a path whose parent directory already exists and, for a regular file, sees
 * to its empty unnamed data stream. ntfs_create_inode opens the parent, adds the entry and settles
 * the parent before it hands back the child, still open. _createFile takes that child, checks its
 * record and stream, and closes it on the way out, so its caller gets only a status.
 */
#include "engine/fsdrivers/ntfs/ntfs_create_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/fsdrivers/ntfs/intfs.h"
#include "engine/fsdrivers/ntfs/ntfs_check.h"
#include "engine/fsdrivers/ntfs/ntfs_paths.h"

namespace {

// A busy device gets a few more chances before the close is given up.
constexpr int kBusyRetries = 3;
constexpr unsigned kBusyRetrySeconds = 3;

void closeWithRetry(ntfs_inode* inode) {
    // With three retries the close is tried at most four times, with up to nine seconds of waiting
    // in between; an error other than EBUSY ends the loop at once.
    for (int attempt = 0; ntfs_inode_close(inode) != 0; ++attempt) {
        if (errno != EBUSY || attempt == kBusyRetries) {
            ntfs_log_error("Sync failed. Run chkdsk.\n");
            return;
        }
        ntfs_log_error("Device busy.  Will retry sync in 3 seconds.\n");
        sleep(kBusyRetrySeconds);
    }
}

// Whether the unnamed data stream can be opened; errno tells why not.
bool dataStreamOpens(ntfs_inode* inode) {
    ntfs_attr* data = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0);
    if (!data) return false;
    ntfs_attr_close(data);
    return true;
}

int addDataStream(ntfs_inode* inode) {
    // An existing stream (EEXIST) counts as success, so this can be called before anyone knows
    // whether the new inode already has one.
    const int rc = ntfs_attr_add(inode, AT_DATA, AT_UNNAMED, 0, nullptr, 0);
    return rc != 0 && errno == EEXIST ? 0 : rc;
}

}  // namespace

ntfs_inode* ntfs_create_inode(ntfs_volume* vol, const std::string& path, mode_t type) {
    std::string parentPath;
    std::string name;
    ntfs_split_parent(path, parentPath, name);
    if (!vol || !ntfs_name_can_be_made(name)) return nullptr;
    ntfs_inode* parent = ntfs_pathname_to_inode(vol, nullptr, parentPath.c_str());
    if (!parent) return nullptr;
    ntfschar* uname = nullptr;
    const int length = ntfs_mbstoucs(name.c_str(), &uname);
    ntfs_inode* created = nullptr;
    // The upper bound keeps the length within the u8 that ntfs_create takes; a failed conversion
    // gives a negative length and is dropped here too.
    if (length > 0 && length <= NTFS_MAX_NAME_LEN) {
        created = ntfs_create(parent, parent->security_id, uname, static_cast<u8>(length), type);
    }
    std::free(uname);
    if (!created) {
        ntfs_inode_close(parent);
        return nullptr;
    }
    // The record number is copied out first because closing may free the parent.
    const int64_t parentRecord = static_cast<int64_t>(parent->mft_no);
    ntfs_inode_update_times(parent, static_cast<ntfs_time_update_flags>(NTFS_UPDATE_MCTIME));
    ntfs_inode_mark_dirty(parent);
    ntfs_inode_close(parent);
    verify_mft_record(vol, parentRecord);
    ntfs_mark_device_dirty(vol);
    return created;
}

int32_t _createFile(ntfs_volume* vol, const std::string& path) {
    ntfs_inode* inode = ntfs_create_inode(vol, path, S_IFREG);
    if (!inode) return -1;
    // An extent inode has nr_extents -1 and points to its base; the attribute list belongs to the
    // base, so the flag goes there.
    ntfs_inode* base = inode->nr_extents == -1 ? inode->base_ni : inode;
    base->state |= 1UL << NI_AttrListDirty;
    int32_t result = addDataStream(inode);
    if (ntfsFieldWord(inode->mrec->flags) & MFT_RECORD_IS_DIRECTORY) result = -1;
    if (dataStreamOpens(inode)) {
        if (!(ntfsFieldWord(inode->mrec->flags) & MFT_RECORD_IN_USE)) result = 2;
    } else if (errno != ENOENT) {
        ntfs_log_perror("ERROR: Couldn't open attribute");
        result = -1;
    } else if (addDataStream(inode) != 0) {
        ntfs_log_perror("ERROR: Couldn't add attribute");
        result = -1;
    } else if (!dataStreamOpens(inode)) {
        ntfs_log_perror("ERROR: Couldn't open just added attribute");
        result = -1;
    }
    closeWithRetry(inode);
    return result;
}
