/*
 * Opens the inode behind a directory entry's reference and sorts a failure into damage of that
 * record or some other trouble. open() asks the set of known bad records first, then the library,
 * and lets recordFault judge the result; only a judged fault enters the set.
 */
#include "engine/fsdrivers/ntfs/ntfs_damaged_records.h"

#include <cerrno>

#include "engine/crypto/base/engine_log.h"

namespace {

// Why the record a reference names cannot be served; none when it can.
const char* recordFault(const ntfs_inode* inode, MFT_REF reference, int openError) {
    if (!inode) {
        // Memory shortage and the like say nothing about the record.
        if (openError == EIO || openError == EINVAL) return "cannot be read (torn or corrupt)";
        if (openError == ENOENT) return "is not in use";
        if (openError == ESPIPE) return "lies beyond the end of the MFT";
        return nullptr;
    }
    if (!(ntfsFieldWord(inode->mrec->flags) & MFT_RECORD_IN_USE)) return "is not in use";
    // The reference holds the sequence number above the 48-bit record number: 0x0005000000000020
    // is record 32 with sequence 5, and a record now at 6 holds another item. Zero means there is
    // nothing to compare.
    const uint16_t expected = MSEQNO(reference);
    if (expected != 0 && expected != le16_to_cpu(inode->mrec->sequence_number)) return "was reused for another item";
    return nullptr;
}

}  // namespace

ntfs_inode* NtfsDamagedRecords::open(ntfs_volume* volume, MFT_REF reference, bool& damaged) {
    const uint64_t record = MREF(reference);
    damaged = records_.contains(record);
    if (damaged) {
        errno = EIO;
        return nullptr;
    }
    errno = 0;
    ntfs_inode* inode = ntfs_inode_open(volume, record);
    const int openError = errno;
    const char* fault = recordFault(inode, reference, openError);
    // No inode and no fault means the trouble lies elsewhere: `damaged` stays false and the caller
    // sees the library's own errno.
    if (!fault) {
        if (!inode) errno = openError;
        return inode;
    }
    if (inode) ntfs_inode_close(inode);
    damaged = true;
    if (records_.size() < kLimit) records_.insert(record);
    ENGINE_LOG_ERROR("MFT record %llu %s: its directory entry is listed as damaged",
                     static_cast<unsigned long long>(record), fault);
    errno = EIO;
    return nullptr;
}
