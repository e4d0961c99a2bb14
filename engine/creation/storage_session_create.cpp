// The creation entry points: stage a new file, let the engine write the new
// storage into it, close, check that it reopens, publish, clean up.
#include <cerrno>
#include <cstring>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/container/api/storage_api.h"
#include "engine/creation/container_image_writer.h"
#include "engine/creation/creation_random.h"
#include "engine/creation/hidden_filesystem_preparation_error.h"
#include "engine/creation/prepared_tvc_file_system.h"
#include "engine/creation/storage_creation_file.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/diskio/free_map_readers.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/session/engine_calls.h"
#include "engine/session/storage_creation_control.h"
#include "engine/session/storage_session.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// Both creation calls receive this count along with the buffer, so the size of StorageRandom and
// the length told to the engine stay equal.
constexpr size_t kRandomBytes = 256;

// The engine's randomness for a new storage; a refusing source fails the creation.
struct StorageRandom : CreationRandom {
    // Checking in the constructor means that no creation call is reached with a buffer whose
    // filling failed.
    StorageRandom() : CreationRandom(kRandomBytes) {
        if (status() != 0) throw StorageError::createFailed(status());
    }
};

void requireEdition() {
    if (!StorageBuildPolicy::allowsContainerMutations())
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
}

void requireNotCancelled(StorageCreationControl* control) {
    if (control && control->isCancelled()) throw CancellationError();
}

// A negative handle stands for "nothing open", so callers can pass an engine result without
// testing it first.
void closeUnderLock(int32_t handle) {
    if (handle >= 0) session::underEngineLock([&] { return storage_apple_close(handle); });
}

// A cancel that arrived during the engine's work wins over its result.
void stopWhenCancelled(StorageCreationControl* control, int32_t handle) {
    if (control && control->isCancelled()) {
        closeUnderLock(handle);
        throw CancellationError();
    }
}

// Runs the creation body; any failure ends with discard(), whose own error
// is reported in place of the first.
template <class Body>
std::unique_ptr<StorageSession> staged(StorageCreationFile& staging, Body&& body) {
    // The body's session is held here until the clean-up has succeeded.
    std::unique_ptr<StorageSession> session;
    try {
        session = body();
    } catch (...) {
        if (std::exception_ptr cleanup = staging.discard()) std::rethrow_exception(cleanup);
        throw;
    }
    // Clean-up runs after success too: the staging directory remains after a rename, and the
    // staging file as well after a copy. If it fails, the session is closed before the error
    // leaves, so the caller does not get both.
    if (std::exception_ptr cleanup = staging.discard()) {
        session.reset();
        std::rethrow_exception(cleanup);
    }
    return session;
}

void refuseNul(std::string_view password) {
    // The engine takes a zero-terminated password: an embedded NUL would cut it.
    if (password.find('\0') != std::string_view::npos) throw PlatformError::posix(EINVAL);
}

// The engine writes a new storage into the staging file; answers its handle.
int32_t createWithPassword(StorageCreationFile& staging, const std::string& password, uint64_t sizeInBytes,
                           StorageCreationControl* control) {
    // The random bytes and the progress record are locals that outlive the engine call, which uses
    // them through pointers.
    StorageRandom random;
    StorageProgressCallbacks progress{control, StorageCreationControl::progressCallback, nullptr, nullptr};
    const int fd = staging.descriptor();
    int32_t handle = session::underEngineLock([&] {
        return storage_apple_create(fd, password.c_str(), random.data(), int32_t(kRandomBytes), sizeInBytes,
                                    control ? &progress : nullptr);
    });
    // Comes before the test of the handle, so a cancelled creation is reported as cancelled even
    // when the engine answered with an error code.
    stopWhenCancelled(control, handle);
    if (handle < 0) throw StorageError::createFailed(handle);
    return handle;
}

int32_t createWithOptions(StorageCreationFile& staging, std::span<const uint8_t> password, uint64_t sizeInBytes,
                          const TVCStorageCreationOptions& options, const std::vector<int32_t>& keyFileDescriptors,
                          const std::vector<int32_t>& publicKeyDescriptors, StorageCreationControl* control) {
    StorageRandom random;
    // The cancellation callback is set only together with a control; without one both pointers are
    // null and the creation runs to its end.
    TVMTVCOpenControl cancellation{control, control ? StorageCreationControl::cancellationCallback : nullptr, nullptr,
                                   0, nullptr};
    const int fd = staging.descriptor();
    int32_t handle = -1;
    TVMTVCResult result = options.withEngineRecord([&](const TVMTVCCreationOptions& record) {
        return tvm_tvc_file_create_public_keys(
            fd, sizeInBytes, password.data(), password.size(), keyFileDescriptors.data(), keyFileDescriptors.size(),
            publicKeyDescriptors.data(), publicKeyDescriptors.size(), &record, random.data(), kRandomBytes, control,
            control ? StorageCreationControl::progressCallback : nullptr, &cancellation, &handle);
    });
    // ECANCELED in this domain becomes the same exception as a cancel noticed on this side, so
    // callers handle one type. It must be tested before the general failure below, which would
    // otherwise take it.
    if (result.domain == 1 && result.code == ECANCELED) throw CancellationError();
    if (result.domain != 0) throw TVCSectorFailure(result);
    stopWhenCancelled(control, handle);
    if (handle < 0) throw StorageError::createFailed(handle);
    return handle;
}

// On the copy route the new file is published before it is reopened, and it
// stays when the reopening fails: the error then names it.
template <class Body>
int32_t reopenNaming(const StorageCreationFile& staging, const std::string& path, Body&& body) {
    // On the rename route nothing is visible yet, and the staging file will be removed, so the
    // error needs no path.
    if (!staging.published()) return body();
    try {
        return body();
    } catch (const Error& error) {
        // Domain and code are carried over unchanged, so callers that branch on them see the
        // original failure; only the description grows. Exceptions that are not an Error pass
        // through untouched.
        throw PlatformError(error.errorDomain(), error.errorCode(),
                            error.description() + "\nThe new storage file was left at " + path + ".", error.copy());
    }
}

// Fills the new container's data area with an empty file system that the
// system's formatter made in a temporary image: the engine copies the
// image's used ranges. The image is gone when this returns.
void formatInto(StorageCreationFile& staging, const std::string& password, const std::vector<int32_t>& keyFiles,
                uint64_t dataSize, std::string_view personality, StorageCreationControl* control,
                const ContainerImageWriter& imageWriter) {
    // Outside the try block, because there is nothing to detach until a workspace exists. From the
    // next statement on, every way out goes through detach or detachIgnoringErrors.
    std::unique_ptr<PreparedTVCFileSystem> prepared = PreparedTVCFileSystem::makeWorkspace(dataSize);
    try {
        prepared->prepare(personality, "Tessarine");
        // The token asks the control through the captured pointer and lives until after the write.
        // Without a control the writer gets null.
        std::optional<TVCSectorOpenCancellation> token;
        if (control) token.emplace(randomUuid(), [control] { return control->isCancelled(); });
        // Installed before the write, since the readers supply the free map from which the image's
        // used ranges are found.
        bridge::installFreeMapReaders({&tvm_tvc_filesystem_free_map, &tvm_tvc_free_map_release});
        imageWriter.write(staging.descriptor(),
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
                          keyFiles, prepared->readOnlyIO(), token ? &*token : nullptr);
        // A failed detach counts as a failed creation, although the data has been copied. The new
        // error names the workspace, which may still be on disk; it then passes through the outer
        // handler, which tries the detach once more.
        try {
            prepared->detach();
        } catch (const Error& error) {
            throw HiddenFilesystemPreparationError(
                "The temporary formatter image could not be closed. The new storage was not published.\n" +
                prepared->root() + "\n" + error.description());
        }
    } catch (...) {
        prepared->detachIgnoringErrors();
        throw;
    }
}

}  // namespace

std::unique_ptr<StorageSession> StorageSession::create(const std::string& path, std::string_view password,
                                                       uint64_t sizeInBytes, StorageCreationControl* control,
                                                       bool allowSMBCheckedRename,
                                                       std::shared_ptr<StorageCreationOwnership> exfatOwnership) {
    // The refusals come before the staging object, whose constructor already creates a directory
    // and a file beside the destination.
    requireEdition();
    refuseNul(password);
    requireNotCancelled(control);
    StorageCreationFile staging(path, allowSMBCheckedRename, std::move(exfatOwnership), std::nullopt, sizeInBytes);
    // An owned copy supplies the terminating zero that c_str() promises and a string_view does
    // not. It is used for both the creation and the reopening.
    const std::string text(password);
    return staged(staging, [&] {
        int32_t handle = createWithPassword(staging, text, sizeInBytes, control);
        // Wraps the creation handle in a session just to close it, so that the reopening below
        // tests what was really written. No descriptor is handed over, because the staging object
        // still needs its own.
        StorageSession(OpenState{handle, nullptr, std::nullopt, false}).close();
        // The copy route publishes first because publishing exchanges the descriptor for that of
        // the copy. A session opened earlier would keep working on the staging file, which is then
        // removed.
        if (staging.usesExFATCopy()) staging.publish(control);
        // Must be read after the publication above, for the same reason.
        const int current = staging.descriptor();
        int32_t reopened = reopenNaming(staging, path, [&] {
            int32_t answer =
                session::underEngineLock([&] { return storage_apple_open(current, text.c_str(), 0, nullptr); });
            if (answer < 0) throw fileSDKOpenFailure(answer);
            return answer;
        });
        // A rename keeps the same file behind the descriptor, so the handle opened on the staging
        // file stays valid. The storage has thus proved that it reopens before its name becomes
        // visible.
        if (!staging.usesExFATCopy()) {
            try {
                staging.publish(control);
            } catch (...) {
                // No session owns the reopened handle yet, so it has to be closed by hand when the
                // publication fails.
                closeUnderLock(reopened);
                throw;
            }
        }
        // The session takes over the descriptor. Without releaseDescriptor, the discard that
        // follows in staged would close it under the open session.
        return std::unique_ptr<StorageSession>(
            new StorageSession(OpenState{reopened, nullptr, staging.releaseDescriptor(), false}));
    });
}

std::unique_ptr<StorageSession> StorageSession::create(const std::string& path, std::span<const uint8_t> password,
                                                       uint64_t sizeInBytes, const TVCStorageCreationOptions& options,
                                                       const std::vector<int32_t>& keyFileDescriptors,
                                                       const std::vector<int32_t>& publicKeyDescriptors,
                                                       StorageCreationControl* control, bool allowSMBCheckedRename,
                                                       std::shared_ptr<StorageCreationOwnership> exfatOwnership) {
    // Unlike the text overload, this one passes the password with its length, so zero bytes in it
    // are kept and refuseNul is not called.
    session::refuseMainThread();
    if (sizeInBytes == 0) throw PlatformError::posix(EINVAL);
    requireEdition();
    requireNotCancelled(control);
    StorageCreationFile staging(path, allowSMBCheckedRename, std::move(exfatOwnership), std::nullopt, sizeInBytes);
    return staged(staging, [&] {
        int32_t handle = createWithOptions(staging, password, sizeInBytes, options, keyFileDescriptors,
                                           publicKeyDescriptors, control);
        StorageSession(OpenState{handle, nullptr, std::nullopt, false}).close();
        if (staging.usesExFATCopy()) staging.publish(control);
        int32_t reopened = reopenNaming(staging, path, [&] {
            int32_t answer = -1;
            // The descriptor is fetched inside the body, after a possible copy publication, so it
            // refers to the published file on that route. Reopening takes the password and key
            // files; the public keys serve the creation alone.
            TVMTVCResult result =
                tvm_tvc_file_open_key_files(staging.descriptor(), 0, password.data(), password.size(),
                                            keyFileDescriptors.data(), keyFileDescriptors.size(), nullptr, &answer);
            // The result record is examined before the handle, so a failure with details is not
            // reduced to a bare code.
            if (result.domain != 0) throw TVCSectorFailure(result);
            if (answer < 0) throw fileSDKOpenFailure(answer);
            return answer;
        });
        if (!staging.usesExFATCopy()) {
            try {
                staging.publish(control);
            } catch (...) {
                // As in the other overload, the handle is still without an owner at this point.
                closeUnderLock(reopened);
                throw;
            }
        }
        return std::unique_ptr<StorageSession>(
            new StorageSession(OpenState{reopened, nullptr, staging.releaseDescriptor(), false}));
    });
}

void StorageSession::createFormatted(const std::string& path, std::string_view password, uint64_t sizeInBytes,
                                     TVCNativeFileSystem fileSystem, const TVCStorageCreationOptions* options,
                                     const std::vector<int32_t>& keyFileDescriptors,
                                     const std::vector<int32_t>& publicKeyDescriptors, StorageCreationControl* control,
                                     bool allowSMBCheckedRename,
                                     std::shared_ptr<StorageCreationOwnership> exfatOwnership,
                                     const ContainerImageWriter& imageWriter) {
    constexpr uint64_t kHeaderBytes = 4096;
    constexpr uint64_t kMiB = 1 << 20;
    session::refuseMainThread();
    // Sizes from 15728640 to 17825792 bytes are refused, both ends included. The lower bound also
    // protects the subtraction of the header further down: 4097 bytes leave one byte of data,
    // while anything smaller would leave none or wrap around. Keys without options are refused
    // because the password route has no parameter for them and would drop them silently.
    if (sizeInBytes <= kHeaderBytes || fileSystem == TVCNativeFileSystem::automatic ||
        (sizeInBytes >= 15 * kMiB && sizeInBytes <= 17 * kMiB) ||
        (!options && (!keyFileDescriptors.empty() || !publicKeyDescriptors.empty())))
        throw PlatformError::posix(EINVAL);
    requireEdition();
    refuseNul(password);
    requireNotCancelled(control);
    StorageCreationFile staging(path, allowSMBCheckedRename, std::move(exfatOwnership), std::nullopt, sizeInBytes);
    const std::string text(password);
    // The body answers no session, so staged serves here just for its clean-up on success and
    // failure.
    staged(staging, [&]() -> std::unique_ptr<StorageSession> {
        int32_t handle =
            options ? createWithOptions(
                          staging, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                          sizeInBytes, *options, keyFileDescriptors, publicKeyDescriptors, control)
                    : createWithPassword(staging, text, sizeInBytes, control);
        // The engine's handle is closed before the image writer opens its own way into the same
        // file through the staging descriptor.
        StorageSession(OpenState{handle, nullptr, std::nullopt, false}).close();
        session::refuseMainThread();
        const auto personality = TVCNativeFileSystems::diskutilPersonality(fileSystem);
        // The file system has to fit the data area, not the whole container: 10 MiB, or 10485760
        // bytes, leave 10481664. A refusal here comes after the container was written, and staged
        // then removes it.
        if (!TVCNativeFileSystems::supports(fileSystem, sizeInBytes - kHeaderBytes) || !personality)
            throw PlatformError::posix(EINVAL);
        formatInto(staging, text, keyFileDescriptors, sizeInBytes - kHeaderBytes, *personality, control, imageWriter);
        // The last look at the control before the publication, for a cancel that came while the
        // temporary image was being detached.
        if (control && control->isCancelled()) throw CancellationError();
        // Both routes publish at the end here, since no handle has to stay open on the file. An
        // unformatted container therefore does not appear under the destination name.
        staging.publish(control);
        return nullptr;
    });
}

}  // namespace tessarine
