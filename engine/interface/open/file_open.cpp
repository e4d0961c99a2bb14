// Opening a storage file into an engine storage handle through the C
// interface: key files and private keys pinned, the password offered once,
// the NTFS checks of the open recorded, and the pinned files checked again
// after the engine used them.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "engine/container/api/storage_api.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"
#include "engine/interface/c/open_trace.h"
#include "engine/interface/open/captured_files.h"
#include "engine/interface/open/open_lines.h"
#include "engine/interface/open/open_password.h"
#include "engine/interface/open/open_progress.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine::bridge {
namespace {

constexpr size_t kLongestOpenPassword = 511;
// Negative engine returns that the log tells apart; other negative values are logged as
// unclassified.
constexpr int32_t kWrongPassword = -2, kFileSystemRejected = -3;

int openError() { return errno != 0 ? errno : EIO; }

// Arguments of both entry points in one aggregate. The entry points fill it by position, so the
// order of the fields matters. The pointers are borrowed and must stay valid until the call
// returns.
struct FileRequest {
    int fd;
    int32_t readOnly;
    const uint8_t* password;
    size_t length;
    const int32_t* keyFiles;
    size_t keyFileCount;
    const int32_t* privateKeys;
    size_t privateKeyCount;
    const TVMTVCOpenControl* control;
    int32_t* handle;
    // Read-write opens of key-file credentials serve creation in the full edition.
    bool mayWrite = false;
};

void logNtfsCheck(int32_t handle, const TVMNTFSOpenDiagnostic& record) {
    const OpenTrace& trace = currentOpenTrace();
    openLog(LogLevel::error,
            "schema=3 request=%s trace=%llu stage=ntfs_sdk_check sdk_return=%d ntfs_kind=%u detail=%u ntfs_errno=%d "
            "record_known=%u mft_record=%llu journal_major=%u journal_minor=%u observed_kinds=%u",
            trace.request, static_cast<unsigned long long>(trace.number), handle, record.kind, record.detail,
            record.ntfsErrno, record.recordKnown, static_cast<unsigned long long>(record.mftRecord),
            record.journalMajor, record.journalMinor, record.observedKinds);
}

// Writes two error lines for a negative handle, one with the evidence and one with the failure
// class. For example, -2 gives "credential_or_protected_header_unresolved" and
// "authentication_unconfirmed", because that return alone doesn't prove the password wrong; -3
// gives "filesystem_rejected" and "filesystem". `ntfsCause` only selects the cause named at the
// end of both lines.
void logRejection(int32_t handle, bool ntfsCause) {
    const OpenTrace& trace = currentOpenTrace();
    auto number = static_cast<unsigned long long>(trace.number);
    const char* cause = ntfsCause ? "ntfs_sdk_check" : "not_exposed";
    const char* reason = handle == kWrongPassword        ? "credential_or_protected_header_unresolved"
                         : handle == kFileSystemRejected ? "filesystem_rejected"
                                                         : "legacy_open_failure_unclassified";
    const char* failureClass = handle == kWrongPassword        ? "authentication_unconfirmed"
                               : handle == kFileSystemRejected ? "filesystem"
                                                               : "legacy_open_failure_unclassified";
    openLog(LogLevel::error,
            "schema=3 request=%s trace=%llu stage=rejection_evidence reason=%s wrong_password=not_proven_wrong "
            "missing_factor=not_proven header_integrity=not_exposed profile_support=not_exposed "
            "original_sdk_cause=%s",
            trace.request, number, reason, cause);
    openLog(LogLevel::error, "schema=3 request=%s trace=%llu stage=fileSDK.open failure_class=%s original_sdk_cause=%s",
            trace.request, number, failureClass, cause);
}

// The part under the engine-wide lock.
TVMTVCResult openWithEngine(const FileRequest& request) {
    // The stage is set before each step that can block or fail, so it names the step the open was
    // in.
    setOpenStage("engine_control_wait");
    if (tvm_tvc_sdk_control_lock() != 0) return posixResult(EIO);
    // Declared before everything the engine borrows, so it is destroyed last: the password, the
    // key channels and the progress object are gone before the lock is released, on early returns
    // too.
    struct Unlock {
        ~Unlock() { tvm_tvc_sdk_control_unlock(); }
    } unlock;
    setOpenStage("key_file_capture");
    // Must outlive both sets below, whose channels keep a pointer to it and poll it before each
    // read chunk.
    OpenProgress progress(request.control);
    CapturedFiles keyFiles, privateKeys;
    TVMTVCResult captured = captureDescriptors(keyFiles, request.keyFiles, request.keyFileCount, &progress);
    if (failed(captured)) return captured;
    setOpenStage("private_key_capture");
    captured = capturePrivateKeys(privateKeys, request.privateKeys, request.privateKeyCount, &progress);
    if (failed(captured)) return captured;
    // Declared after the sets because it is given their pointer lists; destruction in reverse
    // order removes it before the channels it refers to.
    OpenPassword password(request.password, request.length);
    password.setKeyFiles(keyFiles.list(), keyFiles.count());
    password.setPrivateKeys(privateKeys.list(), privateKeys.count());
    // With no key files and no private keys the captures never poll, so this is the first chance
    // to cancel before the engine starts.
    if (progress.poll()) return posixResult(ECANCELED);

    setOpenStage("file_sdk_open");
    StorageProgressCallbacks callbacks = progress.callbacks();
    // The scope encloses just the engine call, so `record` describes this open; a kind of 0 means
    // no NTFS check was recorded.
    uint64_t scope = ntfs_failure_scope_begin();
    // Reduces the caller's flag to 0 or 1; a value of 5, for example, is passed on as 1.
    const uint8_t readOnly = request.readOnly == 0 ? 0 : 1;
    int32_t handle = storage_apple_openWithGetter(request.fd, &password, readOnly, &callbacks);
    TVMNTFSOpenDiagnostic record{};
    ntfs_failure_scope_end(scope, &record);
    {
        ErrnoKeeper keepErrno;
        if (handle >= 0) ntfs_failure_clear_last();
        if (handle < 0 && record.kind != 0) logNtfsCheck(handle, record);
        logEngineStep("fileSDK.open", handle < 0 ? handle : 0, -1);
        if (handle < 0) logRejection(handle, record.kind != 0);
    }
    // Checked even when the engine refused the file: if a key file changed or couldn't be read,
    // the caller gets that error instead of a rejection that may only be its consequence.
    TVMTVCResult verified = verifyCapturedDescriptors(keyFiles);
    if (!failed(verified)) verified = verifyCapturedDescriptors(privateKeys);
    // A cancellation that arrives after the engine has finished still wins, even over a good
    // handle.
    if (!failed(verified) && progress.poll()) verified = posixResult(ECANCELED);
    if (failed(verified)) {
        // The handle hasn't been given to the caller yet, so nobody else could close it; the
        // caller's value stays -1.
        if (handle >= 0) storage_apple_close(handle);
        return verified;
    }
    *request.handle = handle;
    // Success here means the engine gave an answer, not that the file is open: a rejection is also
    // kSuccess, with a negative handle such as -2. Callers must test both the result and the
    // handle.
    return kSuccess;
}

// Runs the checks that need no engine lock, then hands over to openWithEngine. The order decides
// which error is seen: a refused write comes before any look at the descriptor, and source errors
// come before a null `handle` or a bad password.
TVMTVCResult openFileWork(const FileRequest& request) {
    const bool readWrite = request.readOnly == 0;
    // Writing needs both the entry point's consent and a build policy that allows changes; a
    // private-key request leaves `mayWrite` false, so with readOnly 0 it is always refused.
    if (readWrite && !(request.mayWrite && StorageBuildPolicy::allowsContainerMutations())) return kReadOnlyRefusal;
    if (!readWrite)
        if (int error = tvm_storage_require_read_descriptor(request.fd)) return posixResult(error);
    // Drops the failure kept from an earlier open, so it can't be taken for one of this open.
    ntfs_failure_clear_last();
    logOpeningOptions(false, request.keyFileCount > 0, false, request.privateKeyCount > 0);
    setOpenStage("source_access");
    int flags = fcntl(request.fd, F_GETFL);
    struct stat status {};
    if (flags < 0 || fstat(request.fd, &status) != 0) return posixResult(openError());
    // Only a regular file with content can be a source; devices, pipes, directories and empty
    // files give EINVAL.
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) return posixResult(EINVAL);
    // A write-only descriptor can't serve any open, and a read-write open needs O_RDWR; O_RDONLY
    // passes for read-only opens alone.
    if ((flags & O_ACCMODE) == O_WRONLY || (readWrite && (flags & O_ACCMODE) != O_RDWR)) return posixResult(EBADF);
    if (!request.handle) return posixResult(EINVAL);
    *request.handle = -1;
    // A zero byte inside the password is refused, since text that ends at a zero byte would be cut
    // there. The null test stands before memchr, so memchr never gets a null pointer. No password
    // at all (null, length 0) is accepted, which leaves room for opens by key files alone.
    if (request.length > kLongestOpenPassword || (!request.password && request.length > 0) ||
        (request.length > 0 && std::memchr(request.password, 0, request.length)) || request.keyFileCount > INT32_MAX ||
        (!request.keyFiles && request.keyFileCount > 0))
        return posixResult(EINVAL);
    return openWithEngine(request);
}

TVMTVCResult openFile(const FileRequest& request) {
    // Set before the first refusal, so the caller never finds a stale handle after a failure.
    if (request.handle) *request.handle = -1;
    if (onMainThread()) return kMainThreadRefusal;
    InstrumentedCall call("tvm_tvc_file_open_key_files", request.control);
    return call.finishWork([&] { return openFileWork(request); });
}

}  // namespace
}  // namespace tessarine::bridge

// The trailing `true` lets this entry point ask for write access, subject to the build policy; no
// private keys are passed.
TVMTVCResult tvm_tvc_file_open_key_files(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                         const int32_t* keyFiles, size_t keyFileCount, const TVMTVCOpenControl* control,
                                         int32_t* handle) {
    return tessarine::bridge::openFile(
        {fd, readOnly, password, length, keyFiles, keyFileCount, nullptr, 0, control, handle, true});
}

// Leaves `mayWrite` at its default of false, so these opens are read-only.
TVMTVCResult tvm_tvc_file_open_private_keys(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                            const int32_t* keyFiles, size_t keyFileCount, const int32_t* privateKeys,
                                            size_t privateKeyCount, const TVMTVCOpenControl* control, int32_t* handle) {
    return tessarine::bridge::openFile(
        {fd, readOnly, password, length, keyFiles, keyFileCount, privateKeys, privateKeyCount, control, handle});
}
