#pragma once

#include <cstdint>

#include "engine/fsdrivers/ntfs/ntfs_open_diagnostic.h"

enum NtfsFailureKind : uint32_t {
    kNtfsFailureRead = 1,
    kNtfsFailureMftIntegrity = 2,
    kNtfsFailureJournal = 3,
};

enum NtfsFailureStage : uint32_t {
    kNtfsStageMftNoMagic = 1,
    kNtfsStageMftBaadMagic = 2,
    kNtfsStageMftBadLayout = 3,
    kNtfsStageReadError = 4,
    kNtfsStageReadShort = 5,
    kNtfsStageJournalUnclean = 6,
    kNtfsStageJournalClean = 7,
    kNtfsStageJournalUnchecked = 8,
};

// Per-thread recording scope around one NTFS open. None of these change errno.
uint64_t ntfs_failure_scope_begin();
void ntfs_failure_scope_end(uint64_t token, TVMNTFSOpenDiagnostic* out);
void ntfs_failure_clear_last();
bool ntfs_failure_take_last(TVMNTFSOpenDiagnostic* out);
void ntfs_failure_record(uint32_t kind, uint32_t stage, int32_t error, uint32_t recordKnown, uint64_t mftRecord,
                         uint32_t journalMajor, uint32_t journalMinor);
