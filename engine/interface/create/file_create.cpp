// Creating a new container on a staging descriptor through the C interface:
// the creation options, key files and public keys go to the engine's
// creation with a password getter; progress and cancellation come from the
// caller. The localReader edition answers the read-only result.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "engine/container/api/storage_api.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/open/captured_files.h"
#include "engine/interface/open/open_password.h"
#include "engine/interface/open/open_progress.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine::bridge {
namespace {

// Counted in bytes. createWork refuses a password of 512 bytes with EINVAL before it looks at the
// descriptor or takes the engine lock.
constexpr size_t kLongestPassword = 511;

// The salt field and the two bytes after it hold the 64 salt bytes.
static_assert(offsetof(TVCreateParameters, reserved) == offsetof(TVCreateParameters, salt) + 62);
static_assert(sizeof(TVCreateParameters::reserved) == 2);
// 62 bytes of the salt field plus the 2 of reserved. The asserts above pin the two fields next to
// each other, so the single copy in createWork stays inside them even at full length.
constexpr size_t kMostSaltBytes = 64;

// Forwards the engine's percentages to the caller and asks the cancellation
// control at each of them.
struct CreationProgress {
    void* context;
    TVMTVCProgressCallback progress;
    const TVMTVCOpenControl* control;
    // Sticky: once set, cancelled() answers true without asking the control again, so a stop seen
    // during the creation still counts at the check after it.
    bool stopped = false;

    // A missing control or a missing shouldCancel means the creation cannot be cancelled this way;
    // the progress callback can still stop it.
    bool cancelled() {
        if (!stopped && control && control->shouldCancel && control->shouldCancel(control->context) != 0)
            stopped = true;
        return stopped;
    }

    // The engine calls this with the pointer stored in StorageProgressCallbacks, which must be a
    // live CreationProgress. The control is asked first, so after a cancellation no further
    // percentage reaches the caller. The answer 1 asks the engine to stop.
    static int32_t notify(void* self, const char* text, int32_t value, int32_t total) {
        auto* me = static_cast<CreationProgress*>(self);
        if (me->cancelled()) return 1;
        // The caller's non-zero answer is kept in stopped, so createWork reports ECANCELED even if
        // the engine runs on to the end.
        if (me->progress && me->progress(me->context, text, value, total) != 0) me->stopped = true;
        return me->stopped ? 1 : 0;
    }
};

// Checks only what the copies in createWork depend on: version, lengths, pointers and the header
// flag. The algorithm, mode, hash and iteration count go to the engine as given.
bool validOptions(const TVMTVCCreationOptions* options) {
    if (!options || options->version != 1) return false;
    // The last byte of the description field stays out of the copy, so the text may be at most one
    // byte shorter than the field.
    if (options->descriptionLength > sizeof(TVCreateParameters::description) - 1) return false;
    // With length 0 the pointer may be null. A longer description needs a pointer and must not
    // contain a zero byte.
    if (options->descriptionLength &&
        (!options->description || std::memchr(options->description, 0, options->descriptionLength)))
        return false;
    if (options->saltLength > kMostSaltBytes || (options->saltLength && !options->salt)) return false;
    return options->encryptHeader <= 1;
}

// Works in a fixed order: arguments, descriptor, cancellation, engine lock, capture of the files,
// creation, second check of the files. The caller must have set *handle to -1, because the failure
// returns leave it untouched.
TVMTVCResult createWork(int stagingFd, uint64_t size, const uint8_t* password, size_t length, const int32_t* keyFiles,
                        size_t keyFileCount, const int32_t* publicKeys, size_t publicKeyCount,
                        const TVMTVCCreationOptions* options, const uint8_t* random, size_t randomCount,
                        CreationProgress& progress, int32_t* handle) {
    // The order of the tests matters: the null check on password comes before memchr reads it. The
    // random count is capped at INT32_MAX because it is narrowed to int32_t for the engine call.
    if (stagingFd < 0 || size == 0 || !validOptions(options) || length > kLongestPassword ||
        (!password && length > 0) || (length > 0 && std::memchr(password, 0, length)) || keyFileCount > INT32_MAX ||
        (!keyFiles && keyFileCount > 0) || publicKeyCount > INT32_MAX || (!publicKeys && publicKeyCount > 0) ||
        randomCount > INT32_MAX || (!random && randomCount > 0))
        return posixResult(EINVAL);
    int flags = fcntl(stagingFd, F_GETFL);
    struct stat status {};
    // EIO stands in when errno is 0, so the result always carries an error number.
    if (flags < 0 || fstat(stagingFd, &status) != 0) return posixResult(errno ? errno : EIO);
    // O_ACCMODE masks out flags such as O_APPEND before the comparison. A pipe, a device or a
    // write-only descriptor ends here with EBADF.
    if (!S_ISREG(status.st_mode) || (flags & O_ACCMODE) != O_RDWR) return posixResult(EBADF);
    // Asked before the lock is taken, so a request that is already cancelled does not wait for
    // other engine work.
    if (progress.cancelled()) return posixResult(ECANCELED);

    if (tvm_tvc_sdk_control_lock() != 0) return posixResult(EIO);
    // Built only after the lock was taken, since a failed attempt does not hold it. Declared
    // before the captures and the getter, it is destroyed after them, so their cleanup still runs
    // under the lock.
    struct Unlock {
        ~Unlock() { tvm_tvc_sdk_control_unlock(); }
    } unlock;
    OpenProgress capture(progress.control);
    CapturedFiles keys, certificates;
    TVMTVCResult captured = captureDescriptors(keys, keyFiles, keyFileCount, &capture);
    if (!failed(captured)) captured = captureDescriptors(certificates, publicKeys, publicKeyCount, &capture);
    if (failed(captured)) return captured;

    OpenPassword getter(password, length);
    getter.setKeyFiles(keys.list(), keys.count());
    getter.setCertificates(certificates.list(), certificates.count());
    // A reference into the getter: filling it here is how the options reach the engine, which
    // receives only the getter's address.
    TVCreateParameters& create = getter.create;
    create.cipherId = options->algorithm;
    create.sectorMode = options->mode;
    create.hashId = options->hash;
    create.iterations = options->iterations;
    create.keyGeneratorId = TV_DEFAULT_KEY_GENERATOR;
    create.containerSize = size;
    if (options->descriptionLength) std::memcpy(create.description, options->description, options->descriptionLength);
    // Copies from the start of the struct by offset because a long salt runs past its field: of 64
    // bytes, 62 land in salt and 2 in reserved.
    if (options->saltLength)
        std::memcpy(reinterpret_cast<uint8_t*>(&create) + offsetof(TVCreateParameters, salt), options->salt,
                    options->saltLength);
    create.saltLength = static_cast<uint32_t>(options->saltLength);
    getter.storeDataBlock = options->encryptHeader ? 1 : 0;

    StorageProgressCallbacks callbacks{&progress, &CreationProgress::notify, nullptr, nullptr};
    int32_t created = storage_apple_createFd(stagingFd, nullptr, random, static_cast<int32_t>(randomCount), size,
                                             &callbacks, &getter);
    // The key files and certificates are checked again after the engine has used them, whatever it
    // answered. The first failure wins over a later one and over the creation's own answer.
    TVMTVCResult verified = verifyCapturedDescriptors(keys);
    if (!failed(verified)) verified = verifyCapturedDescriptors(certificates);
    // Covers a stop recorded by notify and asks the control one last time, so a cancellation after
    // the last percentage is still honoured.
    if (!failed(verified) && progress.cancelled()) verified = posixResult(ECANCELED);
    if (failed(verified)) {
        // The caller will see -1 and could not close this handle itself.
        if (created >= 0) storage_apple_close(created);
        return verified;
    }
    *handle = created;
    // Success here means the call ran to its end. A negative engine answer is handed over in
    // *handle, so the caller must test both.
    return kSuccess;
}

}  // namespace
}  // namespace tessarine::bridge

TVMTVCResult tvm_tvc_file_create_public_keys(int stagingFd, uint64_t size, const uint8_t* password, size_t length,
                                             const int32_t* keyFiles, size_t keyFileCount, const int32_t* publicKeys,
                                             size_t publicKeyCount, const TVMTVCCreationOptions* options,
                                             const uint8_t* random, size_t randomCount, void* progressContext,
                                             TVMTVCProgressCallback progress, const TVMTVCOpenControl* control,
                                             int32_t* handle) {
    using namespace tessarine::bridge;
    // Set before any refusal, so a caller that ignores the result does not find a stale handle.
    if (handle) *handle = -1;
    if (onMainThread()) return kMainThreadRefusal;
    if (!tessarine::StorageBuildPolicy::allowsContainerMutations()) return kReadOnlyRefusal;
    if (!handle) return posixResult(EINVAL);
    // Exceptions must not cross the C interface; they become error numbers here, after unwinding
    // has released the lock and the captured files.
    try {
        CreationProgress watcher{progressContext, progress, control};
        return createWork(stagingFd, size, password, length, keyFiles, keyFileCount, publicKeys, publicKeyCount,
                          options, random, randomCount, watcher, handle);
    } catch (const std::bad_alloc&) {
        return posixResult(ENOMEM);
    } catch (...) {
        return posixResult(EIO);
    }
}
