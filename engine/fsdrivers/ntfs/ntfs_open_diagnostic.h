#ifndef TESSARINE_NTFS_OPEN_DIAGNOSTIC_H
#define TESSARINE_NTFS_OPEN_DIAGNOSTIC_H

/* Why an NTFS volume could not be opened, as recorded on the opening thread.
   Plain C: it crosses the engine's C interface unchanged. */

#include <stdint.h>

typedef struct TVMNTFSOpenDiagnostic {
    uint32_t present;
    uint32_t kind;          /* 1 read failure, 2 MFT record integrity, 3 journal refusal */
    uint32_t detail;        /* stage, see NtfsFailureStage */
    uint32_t observedKinds; /* bit 1 << kind for every kind seen in the scope */
    int32_t ntfsErrno;
    uint32_t recordKnown;
    uint64_t mftRecord;
    uint32_t journalMajor;
    uint32_t journalMinor;
} TVMNTFSOpenDiagnostic;

#endif
