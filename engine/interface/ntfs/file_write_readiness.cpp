// Whether an opened storage's NTFS journal lets this system write the volume.

#include <memory>
#include <new>

#include "engine/container/api/storage_api.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"

using namespace tessarine::bridge;

namespace {

constexpr int32_t kNtfsFileSystem = 1;
constexpr uint32_t kOpenExistingForReading = 9;
// Room for two restart pages of 65536 bytes, the largest page the parser accepts.
// tvm_tvc_ntfs_restart_reason answers 0 for a longer buffer, so the two limits have to change
// together.
constexpr size_t kJournalBytes = 131072;

const char* reasonText(int32_t reason) {
    switch (reason) {
        case 1:
            return "ntfs_unfinished_windows_journal_v2";
        case 2:
            return "ntfs_journal_v2_refused_by_legacy_sdk";
        default:
            return "not_established";
    }
}

// Memory from secure_alloc_zeroed has to go back through secure_free, on the exception path as
// well.
struct SecureFree {
    void operator()(uint8_t* block) const { secure_free(block); }
};

// The restart pages of the open journal file; 0 when they establish nothing.
int32_t readJournalReason(int32_t file) {
    try {
        std::unique_ptr<uint8_t, SecureFree> buffer(static_cast<uint8_t*>(secure_alloc_zeroed(kJournalBytes)));
        if (!buffer) throw std::bad_alloc();
        size_t filled = 0;
        while (filled < kJournalBytes) {
            const uint32_t room = static_cast<uint32_t>(kJournalBytes - filled);
            const int32_t got = storage_apple_readFile(file, buffer.get(), static_cast<int32_t>(filled), room);
            // An end, an error or an impossible count stops the loop without failing; what has
            // arrived so far is still parsed, and the parser rejects a prefix that is too short.
            if (got <= 0 || static_cast<uint32_t>(got) > room) break;
            filled += static_cast<size_t>(got);
        }
        return tvm_tvc_ntfs_restart_reason(buffer.get(), filled);
    } catch (...) {
        // An exception counts as no finding, which leaves the caller free to close the file.
        return 0;
    }
}

// Other file systems and a journal that cannot be opened give 0, so they do not block writing.
int32_t journalReason(int32_t handle) {
    if (storage_apple_getFileSystemType(handle) != kNtfsFileSystem) return 0;
    const int32_t file = storage_apple_openFile(handle, "/$LogFile", kOpenExistingForReading);
    if (file < 0) return 0;
    const int32_t reason = readJournalReason(file);
    // The file is closed whatever the reason was, and a failed close discards the reason.
    return storage_apple_closeFile(file) == 0 ? reason : 0;
}

}  // namespace

TVMTVCResult tvm_tvc_file_write_readiness(int32_t storageHandle) {
    if (onMainThread()) return kMainThreadRefusal;
    if (storageHandle < 0) return posixResult(EBADF);
    return guardedCall([&] {
        const int32_t reason = journalReason(storageHandle);
        openLog(tessarine::LogLevel::info,
                "schema=2 stage=ntfs_rw_readiness reason_code=%d reason=%s original_rw_sdk_return=not_called", reason,
                reasonText(reason));
        // Domain 6 with reason 1 or 2 is the pair that TVCSectorFailure reports as an NTFS
        // write-state failure. Reason 0 means nothing was established and counts as success.
        return reason != 0 ? TVMTVCResult{6, reason} : kSuccess;
    });
}
