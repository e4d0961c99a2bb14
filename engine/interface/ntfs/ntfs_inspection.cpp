/*
 * Mounts an NTFS volume through a bounded read-only sector source and records what happened. The
 * arguments are checked first, then the mount, the root directory and the journal check run inside
 * one failure scope, and the counters of the volume are copied out afterwards. A failed mount is a
 * finding and not a failed call, so callers must read the record even on success. What finally
 * stands in the failure part depends on whether a limit or a read error cut the mount short.
 */
#include "engine/interface/ntfs/ntfs_inspection.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/fsdrivers/ntfs/ntfs_device.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/fsdrivers/ntfs/ntfs_journal_check.h"
#include "engine/fsdrivers/ntfs/ntfs_log_hooks.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/ntfs/read_only_volume.h"

using namespace tessarine::bridge;

namespace tessarine::ntfs {
namespace {

// The forensic flag asks the library not to modify the volume while mounting, in addition to the
// read-only mount.
constexpr auto kInspectionMountFlags = static_cast<ntfs_mount_flags>(NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC);
constexpr uint64_t kRootInode = 5;

struct MountOutcome {
    int32_t status;
    int32_t error;
};

// Mount, root directory, journal check and teardown, inside a failure scope.
MountOutcome mountAndCheck(ReadOnlyVolume& volume, TVMNTFSOpenDiagnostic* failure) {
    // The library's messages are what the failure record is made of, also in
    // a process that has mounted no NTFS volume yet.
    ntfs_install_recording_log_handler();
    // From here each path has to end the scope exactly once, the exception path included.
    const uint64_t scope = ntfs_failure_scope_begin();
    try {
        MountOutcome outcome{-1, 0};
        ntfs_device* device = ntfs_device_alloc("readonly_ntfs_diagnostic", 0, &ntfs_volume_device_operations, &volume);
        ntfs_volume* mounted = device ? ntfs_device_mount(device, kInspectionMountFlags) : nullptr;
        ntfs_inode* root = mounted ? ntfs_inode_open(mounted, kRootInode) : nullptr;
        // The check's return as it is (0 or -1): its errno and the failure
        // record tell the journals apart.
        if (root) outcome.status = ntfs_check_journal(mounted);
        // errno is taken before the scope ends and the teardown runs, because those calls may
        // overwrite it. A failed allocation, mount or root open leaves status at -1 and is
        // reported through the same errno.
        outcome.error = outcome.status == 0 ? 0 : errno;
        // Ended before the teardown, so messages from closing and unmounting do not enter the
        // failure record.
        ntfs_failure_scope_end(scope, failure);
        if (root) ntfs_inode_close(root);
        // Unmounting releases the device too; it is freed directly only when the mount failed,
        // which avoids a double free.
        if (mounted) {
            ntfs_umount(mounted, FALSE);
        } else if (device) {
            ntfs_device_free(device);
        }
        return outcome;
    } catch (...) {
        ntfs_failure_scope_end(scope, nullptr);
        ntfs_failure_clear_last();
        return {-1, ENOMEM};
    }
}

}  // namespace

TVMTVCResult inspectNTFSVolume(const TVMTVCReadOnlyIO* source, TVMNTFSInspection* record) {
    // Cleared before the checks, so a refused call leaves zeros and no old findings.
    if (record) std::memset(record, 0, sizeof *record);
    if (onMainThread()) return kMainThreadRefusal;
    if (!source || !source->read || !source->verify || !record || source->length == 0) return posixResult(EINVAL);

    // The deadline is set once, so mount, root directory and journal check share the same time
    // limit.
    ReadOnlyVolume volume(*source, std::chrono::steady_clock::now() + ReadOnlyVolume::kTimeLimit);
    const MountOutcome outcome = mountAndCheck(volume, &record->failure);
    record->mountStatus = outcome.status;
    record->inspectErrno = outcome.error;
    record->bytesRead = volume.bytesRead();
    record->readCount = volume.readsStarted();
    record->writeAttempts = volume.writesRefused();
    record->limited = volume.limited() ? 1 : 0;

    if (record->limited) {
        // Once a limit has refused a read, the recorded failure may stem from that refusal and
        // says nothing reliable about the volume.
        std::memset(&record->failure, 0, sizeof record->failure);
    } else if (volume.lastReadError() != 0 && record->failure.kind == 0) {
        // The library recorded no kind, so the volume's own read error fills the gap.
        record->failure.present = 1;
        record->failure.kind = kNtfsFailureRead;
        record->failure.detail = kNtfsStageReadError;
        record->failure.ntfsErrno = volume.lastReadError();
    }
    ntfs_failure_clear_last();
    return kSuccess;
}

}  // namespace tessarine::ntfs
