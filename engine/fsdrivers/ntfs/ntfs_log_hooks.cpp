#include "engine/fsdrivers/ntfs/ntfs_log_hooks.h"

#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "engine/fsdrivers/ntfs/ntfs_device.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/fsdrivers/ntfs/ntfs_log_route.h"

namespace {

constexpr uint32_t kBaadMagic = 0x44414142;  // "BAAD"
constexpr uint32_t kCachedJournalMajor = 2;
constexpr uint32_t kCachedJournalMinor = 0;

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Messages of the library's MFT record check, by the stage they stand for.
void recordMftCheck(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    if (startsWith(format, "Record %llu has no FILE magic")) {
        const unsigned long long record = va_arg(copy, unsigned long long);
        const unsigned magic = va_arg(copy, unsigned);
        const uint32_t stage = magic == kBaadMagic ? kNtfsStageMftBaadMagic : kNtfsStageMftNoMagic;
        ntfs_failure_record(kNtfsFailureMftIntegrity, stage, EIO, 1, record, 0, 0);
    } else if (startsWith(format, "Record %llu has corrupt") || startsWith(format, "Record %llu is corrupt") ||
               startsWith(format, "Attributes badly aligned in record %llu")) {
        const unsigned long long record = va_arg(copy, unsigned long long);
        ntfs_failure_record(kNtfsFailureMftIntegrity, kNtfsStageMftBadLayout, EIO, 1, record, 0, 0);
    }
    va_end(copy);
}

void recordMftRead(va_list args, int error) {
    va_list copy;
    va_copy(copy, args);
    const unsigned long long record = va_arg(copy, unsigned long long);
    va_arg(copy, long long);  // the count asked for
    const long long got = va_arg(copy, long long);
    va_end(copy);
    if (got < 0) {
        ntfs_failure_record(kNtfsFailureRead, kNtfsStageReadError, error, 1, record, 0, 0);
    } else {
        ntfs_failure_record(kNtfsFailureRead, kNtfsStageReadShort, EIO, 1, record, 0, 0);
    }
}

}  // namespace

int ntfs_recording_log_handler(const char* function, const char* file, int line, u32 level, void* data,
                               const char* format, va_list args) {
    const int error = errno;
    if (format && function && strcmp(function, "ntfs_mft_record_check") == 0) {
        recordMftCheck(format, args);
    } else if (format && startsWith(format, "Failed to read of MFT, mft=")) {
        recordMftRead(args, error);
    } else if (format && startsWith(format, "Metadata kept in Windows cache, refused to mount")) {
        // Refined by ntfs_classify_journal_refusal once the mount has failed.
        ntfs_failure_record(kNtfsFailureJournal, kNtfsStageJournalUnchecked, EPERM, 0, 0, kCachedJournalMajor,
                            kCachedJournalMinor);
    }
    errno = error;
    (void)data;
    ntfs_route_log_message(function, file, line, level, format, args);
    return 0;
}

void ntfs_install_recording_log_handler() {
    ntfs_log_set_handler(ntfs_recording_log_handler);
    ntfs_log_set_levels(NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR);
}

void ntfs_classify_journal_refusal(iVolume* volume) {
    const int saved = errno;
    ntfs_device* dev = ntfs_device_alloc("0:", 0, &ntfs_volume_device_operations, volume);
    ntfs_volume* vol = dev ? ntfs_device_mount(dev, static_cast<ntfs_mount_flags>(NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC |
                                                                                  NTFS_MNT_IGNORE_HIBERFILE))
                           : nullptr;
    if (!vol) {
        if (dev) ntfs_device_free(dev);
        errno = saved;
        return;
    }
    uint32_t stage = kNtfsStageJournalUnchecked;
    ntfs_inode* inode = ntfs_inode_open(vol, FILE_LogFile);
    ntfs_attr* journal = inode ? ntfs_attr_open(inode, AT_DATA, AT_UNNAMED, 0) : nullptr;
    RESTART_PAGE_HEADER* restart = nullptr;
    if (journal && ntfs_check_logfile(journal, &restart) && restart &&
        sle16_to_cpu(restart->major_ver) == kCachedJournalMajor &&
        sle16_to_cpu(restart->minor_ver) == kCachedJournalMinor) {
        stage = ntfs_is_logfile_clean(journal, restart) ? kNtfsStageJournalClean : kNtfsStageJournalUnclean;
    }
    std::free(restart);
    if (journal) ntfs_attr_close(journal);
    if (inode) ntfs_inode_close(inode);
    ntfs_umount(vol, FALSE);
    ntfs_failure_record(kNtfsFailureJournal, stage, EPERM, 0, 0, kCachedJournalMajor, kCachedJournalMinor);
    errno = saved;
}
