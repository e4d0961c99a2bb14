/*
 * Judges an NTFS journal by its restart page and turns the verdict into an errno and, for one
 * journal version, a failure record. The check works on a volume that is already mounted. The
 * classifier gets such a volume through a temporary read-only mount, which it makes only for the
 * record the check leaves behind.
 */
#include "engine/fsdrivers/ntfs/ntfs_journal_check.h"

#include <cerrno>
#include <cstdlib>

#include "engine/fsdrivers/ntfs/ntfs_device.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"

int ntfs_check_journal(ntfs_volume* vol) {
    ntfs_inode* inode = ntfs_inode_open(vol, FILE_LogFile);
    if (!inode) {
        errno = EIO;
        return -1;
    }
    int error = EIO;
    if (ntfs_attr* journal = ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0)) {
        RESTART_PAGE_HEADER* restart = nullptr;
        const bool valid = ntfs_check_logfile(journal, &restart);
        const bool clean = valid && ntfs_is_logfile_clean(journal, restart);
        error = clean ? 0 : EOPNOTSUPP;
        // Tested after the verdict so that it overrides it: a clean 2.0 journal goes from 0 to
        // EPERM. The record is made here because the log handler does not match messages from this
        // function.
        if (restart && sle16_to_cpu(restart->major_ver) == kNtfsCachedJournalMajor &&
            sle16_to_cpu(restart->minor_ver) == kNtfsCachedJournalMinor) {
            ntfs_log_error("Metadata kept in Windows cache, refused to mount.\n");
            const uint32_t stage = !valid  ? kNtfsStageJournalUnchecked
                                   : clean ? kNtfsStageJournalClean
                                           : kNtfsStageJournalUnclean;
            ntfs_failure_record(kNtfsFailureJournal, stage, EPERM, 0, 0, kNtfsCachedJournalMajor,
                                kNtfsCachedJournalMinor);
            error = EPERM;
        }
        std::free(restart);
        ntfs_attr_close(journal);
    }
    ntfs_inode_close(inode);
    if (error == 0) return 0;
    // Set last, since the closing calls may change errno.
    errno = error;
    return -1;
}

void ntfs_classify_journal_refusal(iVolume* volume) {
    const int saved = errno;
    ntfs_device* dev = ntfs_device_alloc("0:", 0, &ntfs_volume_device_operations, volume);
    ntfs_volume* vol = dev ? ntfs_device_mount(dev, static_cast<ntfs_mount_flags>(NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC |
                                                                                  NTFS_MNT_IGNORE_HIBERFILE))
                           : nullptr;
    if (vol) {
        ntfs_check_journal(vol);
        // A successful mount owns the device, and unmounting frees both; after a failed one the
        // device is still ours to free.
        ntfs_umount(vol, FALSE);
    } else if (dev) {
        ntfs_device_free(dev);
    }
    errno = saved;
}
