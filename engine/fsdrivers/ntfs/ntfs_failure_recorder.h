#pragma once

#include <cstdint>

// Why an NTFS volume could not be opened, as recorded on the opening thread.
struct TVMNTFSOpenDiagnostic {
    uint32_t present;
    uint32_t kind;           // 1 read failure, 2 MFT record integrity, 3 journal refusal
    uint32_t detail;         // stage, see NtfsFailureStage
    uint32_t observedKinds;  // bit 1 << kind for every kind seen in the scope
    int32_t ntfsErrno;
    uint32_t recordKnown;
    uint64_t mftRecord;
    uint32_t journalMajor;
    uint32_t journalMinor;
};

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
