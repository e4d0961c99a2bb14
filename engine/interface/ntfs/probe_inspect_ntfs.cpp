// NTFS inspection of an opened decrypted disk, read through the disk's own reads.

#include <cstring>

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/disk/tvmtvc_disk.h"
#include "engine/interface/ntfs/ntfs_inspection.h"

using namespace tessarine::bridge;

namespace {

// Only domain 1 carries an errno; failures from other domains become EIO, since the reader expects
// a POSIX number.
int32_t asStatus(TVMTVCResult result) {
    if (!failed(result)) return 0;
    return result.domain == 1 ? result.code : EIO;
}

int32_t readDisk(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    uint64_t got = 0;
    // The count is passed on even with an error status, so the volume can count the bytes that did
    // arrive.
    const int32_t status = asStatus(tvm_tvc_probe_read(static_cast<TVMTVCDisk*>(context), offset, buffer, count, &got));
    *delivered = static_cast<size_t>(got);
    return status;
}

int32_t verifyDisk(void* context) { return asStatus(checkSourceStability(*static_cast<TVMTVCDisk*>(context))); }

}  // namespace

// The disk's source is checked before and after the inspection, and the lock is held throughout.
// If the last check fails, the record is already filled, but the failed result means its findings
// may come from a source that changed meanwhile.
TVMTVCResult tvm_tvc_probe_inspect_ntfs(TVMTVCDisk* disk, TVMNTFSInspection* record) {
    if (record) std::memset(record, 0, sizeof *record);
    if (onMainThread()) return kMainThreadRefusal;
    if (!record || !disk) return posixResult(EINVAL);
    return guardedCall([&] {
        EngineLockGuard lock;
        if (!lock.held()) return posixResult(EIO);
        TVMTVCResult result = checkSourceStability(*disk);
        if (failed(result)) return result;
        // The source borrows the disk pointer and lives on the stack, so it is valid only during
        // this call.
        const TVMTVCReadOnlyIO source{disk, disk->readableSize, &readDisk, &verifyDisk};
        result = tessarine::ntfs::inspectNTFSVolume(&source, record);
        if (failed(result)) return result;
        return checkSourceStability(*disk);
    });
}
