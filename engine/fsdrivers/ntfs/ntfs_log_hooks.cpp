#include "engine/fsdrivers/ntfs/ntfs_log_hooks.h"

#include <string.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/fsdrivers/ntfs/ntfs_journal_check.h"
#include "engine/fsdrivers/ntfs/ntfs_log_route.h"

namespace {

constexpr uint32_t kBaadMagic = 0x44414142;  // "BAAD"

bool contains(const char* text, const char* part) { return strstr(text, part) != nullptr; }

// The message as the library prints it. Its arguments are read only by
// vsnprintf under the library's own format, never picked out one by one, so
// a message whose arguments change in a later library version cannot be
// misread.
std::string formatted(const char* format, va_list args) {
    char text[512];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    return n < 0 ? std::string() : std::string(text);
}

// A number behind a label in the message ("Record 5 ...", "mft=5"), when the
// message holds one.
bool numberAfter(const std::string& text, const char* label, long long* value, int base = 10) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return false;
    const char* start = text.c_str() + at + strlen(label);
    char* end = nullptr;
    errno = 0;
    const long long parsed = strtoll(start, &end, base);
    if (end == start || errno != 0) return false;
    *value = parsed;
    return true;
}

// The MFT record check logs only on the failures it refuses a record for:
// every message of it is an integrity failure, errno EIO. The message tells
// the stage; one this code does not know is recorded with stage 0 (unknown).
void recordMftCheck(const std::string& text) {
    uint32_t stage = 0;
    if (contains(text.c_str(), "has no FILE magic")) {
        long long magic = 0;
        if (numberAfter(text, "(0x", &magic, 16))
            stage = uint32_t(magic) == kBaadMagic ? kNtfsStageMftBaadMagic : kNtfsStageMftNoMagic;
    } else if (contains(text.c_str(), "has corrupt") || contains(text.c_str(), "is corrupt") ||
               contains(text.c_str(), "badly aligned")) {
        stage = kNtfsStageMftBadLayout;
    }
    long long record = 0;
    const bool known = (numberAfter(text, "Record ", &record) || numberAfter(text, "record ", &record)) && record >= 0;
    ntfs_failure_record(kNtfsFailureMftIntegrity, stage, EIO, known ? 1 : 0,
                        known ? uint64_t(record) & 0xFFFFFFFFFFFFull : 0, 0, 0);
}

// A failed read of MFT records: the library leaves the read's errno, or EIO
// for a short read, and prints what the read returned ("br=").
void recordMftRead(const std::string& text, int error) {
    long long record = 0, got = 0;
    const bool known = numberAfter(text, "mft=", &record) && record >= 0;
    const uint64_t number = known ? uint64_t(record) & 0xFFFFFFFFFFFFull : 0;
    if (!numberAfter(text, "br=", &got))
        ntfs_failure_record(kNtfsFailureRead, 0, error, known ? 1 : 0, number, 0, 0);
    else if (got < 0)
        ntfs_failure_record(kNtfsFailureRead, kNtfsStageReadError, error, known ? 1 : 0, number, 0, 0);
    else
        ntfs_failure_record(kNtfsFailureRead, kNtfsStageReadShort, EIO, known ? 1 : 0, number, 0, 0);
}

}  // namespace

int ntfs_recording_log_handler(const char* function, const char* file, int line, u32 level, void* data,
                               const char* format, va_list args) {
    const int error = errno;
    const bool ours =
        function && format &&
        (strcmp(function, "ntfs_mft_record_check") == 0 || strcmp(function, "ntfs_mft_records_read") == 0 ||
         strcmp(function, "ntfs_volume_check_logfile") == 0);
    if (ours) {
        const std::string text = formatted(format, args);
        if (strcmp(function, "ntfs_mft_record_check") == 0) {
            recordMftCheck(text);
        } else if (strcmp(function, "ntfs_mft_records_read") == 0) {
            if (contains(text.c_str(), "Failed to read of MFT")) recordMftRead(text, error);
        } else if (contains(text.c_str(), "Metadata kept in Windows cache")) {
            // Other journal messages are not refusals of this kind. Refined by
            // ntfs_classify_journal_refusal once the mount has failed.
            ntfs_failure_record(kNtfsFailureJournal, kNtfsStageJournalUnchecked, EPERM, 0, 0, kNtfsCachedJournalMajor,
                                kNtfsCachedJournalMinor);
        }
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
