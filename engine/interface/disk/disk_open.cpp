// Opening a container file as a decrypted disk: the credentials are pinned,
// the header decoded under the engine-wide lock, the geometry checked against
// the real file and the in-use mark honoured before a disk is handed out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "engine/container/engine_status.h"
#include "engine/container/header/itv_header.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/container/volume/helper_context.h"
#include "engine/container/volume/key_generator.h"
#include "engine/container/volume/password_operations.h"
#include "engine/crypto/container/registered_library.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_trace.h"
#include "engine/interface/disk/decoded_geometry.h"
#include "engine/interface/disk/header_evidence.h"
#include "engine/interface/disk/tvmtvc_disk.h"
#include "engine/interface/open/captured_files.h"
#include "engine/interface/open/open_lines.h"
#include "engine/interface/open/open_password.h"
#include "engine/interface/open/open_progress.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/volume_facts.h"

namespace tessarine::bridge {
namespace {

constexpr size_t kLongestDiskPassword = 511;
constexpr size_t kMarkBytes = 512;
constexpr size_t kLongestOwnedMark = 14;
constexpr TVMTVCResult kNotLocal{3, 4};

// Falls back to EIO so that a failed call is not turned into a result with code 0.
int systemError() { return errno != 0 ? errno : EIO; }

// Borrows every pointer from the caller for the length of one call. The entry points fill it by
// position, so a change in field order must be made in their brace lists too. A backupFd of -1
// means no header backup.
struct DiskRequest {
    int fd;
    int32_t readOnly;
    const uint8_t* password;
    size_t length;
    const int32_t* keyFiles;
    size_t keyFileCount;
    const int32_t* privateKeys;
    size_t privateKeyCount;
    int backupFd;
    const TVMTVCOpenControl* control;
    TVMTVCDisk** disk;
    TVMTVCProbeInfo* info;
};

// The static library is built once and lives as long as the process, so the registered pointer
// stays valid. A library registered earlier is kept. Called with the engine-wide lock held.
void installCipherLibrary() {
    static CipherCrtLib library;
    if (!cipher_registered_library()) cipher_register_library(&library);
}

// Without a control or a callback there is nothing to ask, and the open goes on.
bool polledStop(const TVMTVCOpenControl* control) {
    return control && control->shouldCancel && control->shouldCancel(control->context) != 0;
}

// The caller's own mark: "M:" and at most 12 more characters, equal to what was read.
bool isOwnMark(const TVMTVCOpenControl* control, const char* mark) {
    if (!control || !control->ownedBusyMark) return false;
    const char* owned = control->ownedBusyMark;
    // The length check reads at most 15 bytes of the caller's string, so a longer one is turned
    // down before strcmp.
    return strnlen(owned, kLongestOwnedMark + 1) <= kLongestOwnedMark && std::strncmp(owned, "M:", 2) == 0 &&
           std::strcmp(owned, mark) == 0;
}

// Engine work on a disk whose channel is open; the disk is handed out on success.
TVMTVCResult openDecodedDisk(std::unique_ptr<TVMTVCDisk>& disk, const DiskRequest& request) {
    bool backup = request.backupFd >= 0;
    logOpeningOptions(false, request.keyFileCount > 0, backup, request.privateKeyCount > 0);

    OpenProgress progress(request.control);
    setOpenStage("source_stability");
    if (progress.poll()) return posixResult(ECANCELED);
    // Compares the file with the state taken in openDiskWork. The check is repeated after the
    // decode and after the geometry, so a file changed in between gives an error, not a disk.
    TVMTVCResult stable = checkSourceStability(*disk);
    if (failed(stable)) return stable;
    Channel& channel = *disk->channel;
    channel.attachProgress(&progress);
    // The progress object is local to this function, while the channel lives on inside the disk
    // that is handed out. Declared after `progress`, this clears the pointer on every return
    // before that object is gone.
    struct Detach {
        Channel& channel;
        ~Detach() { channel.attachProgress(nullptr); }
    } detach{channel};

    setOpenStage("key_file_capture");
    // Declared before the password and the helper context, which are given their contents, so the
    // captures outlive both.
    CapturedFiles keyFiles, privateKeys, backupFile;
    TVMTVCResult captured = captureDescriptors(keyFiles, request.keyFiles, request.keyFileCount, &progress);
    if (failed(captured)) return captured;
    // The container type is asked for only when private keys are supplied. A channel error
    // outranks the engine's code, as it does after the decode.
    if (request.privateKeyCount > 0) {
        uint32_t kind = 0;
        int r = TVGetKeyGenerator(&channel, &kind, nullptr);
        logEngineStep("TVGetContainerType", r, channel.lastError());
        if (r != 0) return channel.lastError() ? posixResult(channel.lastError()) : TVMTVCResult{2, r};
    }
    setOpenStage("private_key_capture");
    captured = capturePrivateKeys(privateKeys, request.privateKeys, request.privateKeyCount, &progress);
    if (failed(captured)) return captured;
    setOpenStage("backup_capture");
    if (backup) {
        captured = captureDescriptors(backupFile, &request.backupFd, 1, &progress);
        if (failed(captured)) return captured;
    }

    setOpenStage("credential_setup");
    OpenPassword password(request.password, request.length);
    password.setPrivateKeys(privateKeys.list(), privateKeys.count());
    password.setKeyFiles(keyFiles.list(), keyFiles.count());
    // The capture above asked for exactly one descriptor, so the front element is the backup.
    if (backup) password.setUserData(backupFile.pointers.front());

    // The block must live until the busy-mark step, which still reads context->header.
    cMemBlockT<TVHelperContext> block;
    TVHelperContext* context = block.get();
    if (!context) throw std::bad_alloc();
    // The context points at locals of this function and at the disk's own volume, which the decode
    // fills in place.
    context->channel = &channel;
    context->openMode = kOpenModeDecode;
    context->passwordGetter = &password;
    context->volume = &disk->volume;
    context->progress = &progress;
    setOpenStage("sdk_decode");
    int r = TVDecodeVolume_pwdObj(context);
    logEngineStep("TVDecodeVolume", r, channel.lastError());
    recordHeaderProfileEvidence(*context, progress);
    // A decode failure is held back, not returned at once: if a key file or the container changed
    // meanwhile, that is the truer answer. With r = -3 and no channel error the pending result is
    // {2, -3}; with a channel error of EIO it is the POSIX result for EIO.
    TVMTVCResult pending = kSuccess;
    // Kept because the next steps overwrite the stage; it is put back when the pending failure is
    // returned.
    const char* pendingStage = currentOpenTrace().stage;
    if (channel.lastError() != 0) {
        pending = posixResult(channel.lastError());
        pendingStage = "source_read_during_decode";
    } else if (r != 0) {
        pending = {2, r};
    }

    setOpenStage("factor_stability");
    // Cancellation outranks a pending decode failure.
    if (progress.poll()) return posixResult(ECANCELED);
    for (const CapturedFiles* set : {&keyFiles, &privateKeys, &backupFile}) {
        TVMTVCResult verified = verifyCapturedDescriptors(*set);
        if (failed(verified)) return verified;
    }
    stable = checkSourceStability(*disk);
    if (failed(stable)) return stable;
    // Reached only when the factors and the source proved unchanged, so the decode's own verdict
    // can stand.
    if (failed(pending)) {
        setOpenStage(pendingStage);
        return pending;
    }

    setOpenStage("busy_mark_read");
    char mark[kMarkBytes] = {};
    int n = storage_getBusiedName(&channel, mark, kMarkBytes);
    logEngineStep("storage_getBusiedName", n, channel.lastError());
    if (channel.lastError() != 0) return posixResult(channel.lastError());
    bool markAvailable = false;
    // With a header backup the mark is not judged and stays reported as unavailable. Otherwise an
    // unreadable mark (n below 0) ends the open with EIO, unless the header is known to be
    // damaged.
    if (!backup) {
        if (n < 0 && !(context->header && context->header->isHeaderDamaged())) return posixResult(EIO);
        markAvailable = n >= 0;
        // An empty mark means nobody claims the container. A caller whose ownedBusyMark is "M:abc"
        // passes a stored "M:abc", but "M:abd" counts as foreign.
        bool foreign = n > 0 && mark[0] != 0 && !isOwnMark(request.control, mark);
        // A disk that writes never shares the container with a foreign user.
        bool strict = channel.writable() || (request.control && request.control->requireUnmarkedReadOnly);
        // A plain read-only open goes on despite a foreign mark.
        if (foreign && strict) return posixResult(EBUSY);
    }

    setOpenStage("decoded_geometry");
    // Filled locally and copied to the caller only after the last stability check, so a late
    // failure does not publish a half-checked record.
    TVMTVCProbeInfo info{};
    TVMTVCResult geometry = checkDecodedGeometry(*disk, info);
    if (failed(geometry)) return geometry;
    // Set after the geometry check, which assigns the whole record and would overwrite it.
    info.busyMarkAvailable = markAvailable ? 1 : 0;

    setOpenStage("source_stability");
    stable = checkSourceStability(*disk);
    if (failed(stable)) return stable;
    *request.info = info;
    *request.disk = disk.release();
    setOpenStage("context_ready");
    return kSuccess;
}

// Arguments and descriptor are checked first, without the engine-wide lock, so a bad request fails
// without waiting for another open.
TVMTVCResult openDiskWork(const DiskRequest& request) {
    // Read-write disks belong to the full edition, and never take a header backup.
    const bool writable = request.readOnly == 0;
    if (writable && !StorageBuildPolicy::allowsContainerMutations()) return kReadOnlyRefusal;
    // Only 0 and 1 are accepted; a value of 2 gives EINVAL.
    if (!writable && request.readOnly != 1) return posixResult(EINVAL);
    if (writable && request.backupFd >= 0) return posixResult(EINVAL);
    // Each helper answers 0 or an errno value, which is passed on as it is.
    const int vetted =
        writable ? tvm_storage_require_local_descriptor(request.fd) : tvm_storage_require_read_descriptor(request.fd);
    if (vetted != 0) return posixResult(vetted);
    // The caller's slot must hold null, so an already open disk is not overwritten and lost.
    if (!request.disk || *request.disk || !request.info) return posixResult(EINVAL);
    // An empty password may come with a null pointer. Otherwise 511 bytes pass, 512 are refused,
    // and so is any zero byte inside.
    if (request.length != 0 && (!request.password || request.length > kLongestDiskPassword ||
                                std::memchr(request.password, 0, request.length)))
        return posixResult(EINVAL);
    // A null list is fine with a count of 0, and -1 is the one negative backupFd accepted.
    if (request.keyFileCount > INT32_MAX || (!request.keyFiles && request.keyFileCount) || request.backupFd < -1)
        return posixResult(EINVAL);
    if (polledStop(request.control)) return posixResult(ECANCELED);

    setOpenStage("source_access");
    int flags = fcntl(request.fd, F_GETFL);
    if (flags < 0) return posixResult(systemError());
    // The access mode must match exactly: a descriptor opened for reading and writing is refused
    // for a read-only disk too.
    if (writable && (flags & O_ACCMODE) != O_RDWR) return posixResult(EBADF);
    if (!writable && (flags & O_ACCMODE) != O_RDONLY) return kReadOnlyRefusal;
    struct stat status {};
    if (fstat(request.fd, &status) != 0) return posixResult(systemError());
    // Turns away pipes, devices, directories and empty files; the size is then positive, so the
    // cast to unsigned below keeps its value.
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) return posixResult(EINVAL);
    bool network = false;
    if (int error = descriptorOnNetworkVolume(request.fd, network)) return posixResult(error);
    if (network) return kNotLocal;
    // The channel works on its own duplicate, so the caller's descriptor can be closed
    // independently. The close-on-exec flag keeps the duplicate out of programs started later.
    int duplicate = fcntl(request.fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return posixResult(systemError());
    auto channel = std::make_unique<Channel>(duplicate, static_cast<uint64_t>(status.st_size), writable);

    setOpenStage("engine_control_wait");
    if (tvm_tvc_sdk_control_lock() != 0) return posixResult(EIO);
    // Declared before the disk, so on failure the disk is destroyed first, with the lock still
    // held.
    struct Unlock {
        ~Unlock() { tvm_tvc_sdk_control_unlock(); }
    } unlock;
    setOpenStage("source_context");
    installCipherLibrary();
    // The fstat result from above becomes the snapshot that later stability checks compare with.
    // The pointer keeps ownership until openDecodedDisk releases it on success.
    auto disk = std::make_unique<TVMTVCDisk>(std::move(channel), status);
    TVMTVCResult result = openDecodedDisk(disk, request);
    if (failed(result)) std::memset(request.info, 0, sizeof *request.info);
    return result;
}

TVMTVCResult openDiskWorker(const DiskRequest& request) {
    // Every failure leaves the promised record defined.
    if (request.info) std::memset(request.info, 0, sizeof *request.info);
    // Refused before any work, since the open may wait for the engine lock and for the key
    // derivation.
    if (onMainThread()) return kMainThreadRefusal;
    InstrumentedCall call("openDiskWithFactors", request.control);
    return call.finishWork([&] { return openDiskWork(request); });
}

}  // namespace

// A channel without a descriptor is asked through its verify callback: 0 means unchanged, a
// positive value is taken as an errno, a negative one becomes EIO. Any other channel has its file
// compared with the snapshot, and a difference gives ESTALE.
TVMTVCResult checkSourceStability(const TVMTVCDisk& disk) noexcept {
    const Channel& channel = *disk.channel;
    if (channel.descriptor() < 0 && channel.readIO().verify) {
        int32_t v = channel.readIO().verify(channel.readIO().context);
        return v == 0 ? kSuccess : posixResult(v > 0 ? v : EIO);
    }
    struct stat now {};
    if (fstat(channel.descriptor(), &now) != 0) return posixResult(systemError());
    return sameFileIdentity(now, disk.snapshot) ? kSuccess : posixResult(ESTALE);
}

// Moves the snapshot forward after the disk's own writes, which change the file's times. Device,
// inode and size must still match; a file grown by one byte gives ESTALE and the old snapshot
// stays.
TVMTVCResult takeOwnWrites(TVMTVCDisk& disk) noexcept {
    struct stat now {};
    if (fstat(disk.channel->descriptor(), &now) != 0) return posixResult(systemError());
    if (static_cast<uint32_t>(now.st_dev) != static_cast<uint32_t>(disk.snapshot.st_dev) ||
        now.st_ino != disk.snapshot.st_ino || now.st_size != disk.snapshot.st_size)
        return posixResult(ESTALE);
    disk.snapshot = now;
    return kSuccess;
}

}  // namespace tessarine::bridge

using tessarine::bridge::DiskRequest;
using tessarine::bridge::openDiskWorker;

TVMTVCResult tvm_tvc_disk_open_key_files(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                         const int32_t* keyFiles, size_t keyFileCount, const TVMTVCOpenControl* control,
                                         TVMTVCDisk** disk, TVMTVCProbeInfo* info) {
    // No private keys and no header backup: null, 0 and -1 stand for their absence.
    return openDiskWorker(
        {fd, readOnly, password, length, keyFiles, keyFileCount, nullptr, 0, -1, control, disk, info});
}

TVMTVCResult tvm_tvc_disk_open_private_keys(int fd, int32_t readOnly, const uint8_t* password, size_t length,
                                            const int32_t* keyFiles, size_t keyFileCount, const int32_t* privateKeys,
                                            size_t privateKeyCount, int backupFd, const TVMTVCOpenControl* control,
                                            TVMTVCDisk** disk, TVMTVCProbeInfo* info) {
    return openDiskWorker({fd, readOnly, password, length, keyFiles, keyFileCount, privateKeys, privateKeyCount,
                           backupFd, control, disk, info});
}

TVMTVCResult tvm_tvc_probe_open_backup(int fd, const uint8_t* password, size_t length, const int32_t* keyFiles,
                                       size_t keyFileCount, int backupFd, const TVMTVCOpenControl* control,
                                       TVMTVCDisk** disk, TVMTVCProbeInfo* info) {
    // Elsewhere -1 means that no backup is wanted; here one is required. The main thread is tested
    // first to keep the same order of refusals as openDiskWorker.
    if (backupFd < 0)
        return tessarine::bridge::onMainThread() ? tessarine::bridge::kMainThreadRefusal
                                                 : tessarine::bridge::posixResult(EINVAL);
    // The fixed 1 asks for a read-only disk, as openDiskWork refuses a writable one with a backup.
    return openDiskWorker({fd, 1, password, length, keyFiles, keyFileCount, nullptr, 0, backupFd, control, disk, info});
}
