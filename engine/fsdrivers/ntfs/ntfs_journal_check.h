#pragma once

#include "engine/contracts/ivolume.h"
#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// The journal version that Windows writes when it keeps metadata cached.
constexpr uint32_t kNtfsCachedJournalMajor = 2;
constexpr uint32_t kNtfsCachedJournalMinor = 0;

// The journal check of a mounted volume, as the library makes it before a
// read-write mount (its ntfs_volume_check_logfile, which it does not export),
// and the one home of the rule for version-2.0 journals: Windows may have
// left such a volume with metadata in its cache, so it is refused whether the
// journal is clean or not. 0 when the journal is consistent and clean; else
// -1 with errno EIO (the journal cannot be opened), EOPNOTSUPP (inconsistent
// or not clean) or EPERM (a restart page of version 2.0). EPERM is recorded
// into the thread's failure scope as a journal refusal: stage 6 not clean,
// 7 clean, 8 not validated.
int ntfs_check_journal(ntfs_volume* vol);

// After a read-write mount was refused with EPERM: mounts the volume again
// read-only and runs ntfs_check_journal on it, so that the refusal the
// library logged is recorded as clean or not clean. A refusal for another
// cause (a hibernated Windows) records nothing; one whose journal cannot be
// read again stays "not validated". errno is kept.
void ntfs_classify_journal_refusal(iVolume* volume);
