// The second half of a local mount: the choice of route, the file route's
// password check, the storage identifier, the reader's file source and the
// dispatch to the attach or FSKit route.

#include <exception>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/native/native_route_texts.h"
#include "app/volumes/preflight_storage_file.h"
#include "app/volumes/volume_manager.h"
#include "base/values/storage_names.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

// The password check of a file route found no inner file system the storage
// volume can serve: the native route's kind of container.
bool isUnservedFileSystem(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const StorageError& error) {
        return error.kind() == StorageError::Kind::fileSystemOpenFailed;
    } catch (...) {
        return false;
    }
}

// The native route refused the container's layout (a truncated or damaged
// volume), as opposed to its credentials.
bool isContainerLayoutFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TVCSectorFailure& error) {
        return error.domain == 4 && !error.isExpectedMainVolume();
    } catch (...) {
        return false;
    }
}

}  // namespace

QCoro::Task<MountedVolume> VolumeManager::mountLocalRoute(LocalMountAttempt& attempt) {
    std::exception_ptr failure;
    try {
        co_return co_await runLocalRoute(attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await exitFailedLocalMount(attempt, failure);
    std::rethrow_exception(failure);
}

QCoro::Task<MountedVolume> VolumeManager::runLocalRoute(LocalMountAttempt& attempt) {
    // The native route serves inner file systems the storage volume cannot:
    // the file route's password check runs first and tells them apart.
    const bool nativeCandidate = system_.native->nativeTVCEnabled && !attempt.smbSource && !attempt.archive &&
                                 hasContainerExtension(attempt.containerPath);
    bool passwordChecked = false;
    if (nativeCandidate) {
        attempt.step = LocalMountStep::nativeOpen;
        // Only the native route opens with a key-block backup file.
        bool native = attempt.request.headerBackup.has_value();
        std::exception_ptr unserved;
        if (!native) {
            try {
                co_await checkFileRoutePassword(attempt);
                passwordChecked = true;
            } catch (...) {
                unserved = std::current_exception();
            }
            if (!passwordChecked) {
                if (!isUnservedFileSystem(unserved)) std::rethrow_exception(unserved);
                native = true;
            }
        }
        if (native) {
            attempt.step = LocalMountStep::nativeOpen;
            if (!attempt.lease) throw MountError::cannotOpen(attempt.displayName, "Source ownership is unavailable.");
            std::optional<MountedVolume> volume;
            std::exception_ptr nativeFailure;
            try {
                volume = co_await neighbours_.nativeSessions->openNativeSession(*this, attempt);
            } catch (...) {
                nativeFailure = std::current_exception();
            }
            // A container the file route could unlock but not serve, whose
            // layout the native route refuses too, is damaged: the file
            // route's reason names the storage and says so.
            if (nativeFailure && !(unserved && isContainerLayoutFailure(nativeFailure))) {
                // The kernel's and the disk tools' codes say nothing to the
                // person mounting: the reason in words, with the code nested
                // beneath them for the callers that act on it.
                if (const std::optional<int> code = posixCodeOf(nativeFailure)) {
                    try {
                        std::rethrow_exception(nativeFailure);
                    } catch (const NativeFailureInWords& worded) {
                        std::throw_with_nested(MountError::cannotOpen(attempt.displayName, worded.description()));
                    } catch (...) {
                        std::throw_with_nested(
                            MountError::cannotOpen(attempt.displayName, nativeMountFailureReason(*code)));
                    }
                }
                std::rethrow_exception(nativeFailure);
            }
            if (nativeFailure) appendLog("native TVC open refused the layout: " + describeError(nativeFailure));
            if (volume) co_return completeLocalMount(attempt, *volume);
            if (unserved) {
                attempt.step = LocalMountStep::passwordCheck;
                std::rethrow_exception(unserved);
            }
        }
    }
    if (!passwordChecked) {
        std::exception_ptr unserved;
        try {
            co_await checkFileRoutePassword(attempt);
        } catch (...) {
            unserved = std::current_exception();
        }
        // A volume only the native route serves, in a process that cannot
        // take it: the reason says what would.
        if (unserved && isUnservedFileSystem(unserved) && hasContainerExtension(attempt.containerPath) &&
            !attempt.smbSource && !attempt.archive && !system_.native->nativeTVCEnabled) {
            attempt.step = LocalMountStep::nativeOpen;
            throw MountError::cannotOpen(attempt.displayName, kNativeRouteNeedsRootText);
        }
        if (unserved) std::rethrow_exception(unserved);
    }

    attempt.step = LocalMountStep::markPrecheck;
    StorageSourceAccess routeSource =
        co_await system_.storageFile->sourceAccess(attempt.request.url, attempt.routeReadOnly);
    co_await markLocalFileRoute(attempt, std::move(routeSource));

    attempt.step = LocalMountStep::identifier;
    attempt.storageIdentifier = co_await system_.storageFile->identifier(attempt.containerPath);

    attempt.step = LocalMountStep::route;
    MountedVolume volume = co_await dispatchFileRoute(attempt);
    co_return co_await completeFileRoute(attempt, std::move(volume));
}

QCoro::Task<> VolumeManager::checkFileRoutePassword(LocalMountAttempt& attempt) {
    // Refused unchanged: only the native route opens with a key-block backup.
    attempt.step = LocalMountStep::nativeOpen;
    if (attempt.request.headerBackup) throw PlatformError::posix(ENOTSUP);
    // A cancelled attempt goes out unchanged, before the costly key derivation.
    throwIfStopped(attempt.request.stop);

    attempt.step = LocalMountStep::passwordCheck;
    // An archive had its password checked on its own branch.
    if (attempt.archive) co_return;
    const LocalMountRequest& request = attempt.request;
    if (!request.keyFiles.empty() || !request.privateKeys.empty()) {
        if (attempt.smbSource) throw PlatformError::posix(ENOTSUP);
        auto preflight = [url = request.url, path = attempt.containerPath, password = request.password,
                          keyFiles = request.keyFiles, privateKeys = request.privateKeys,
                          readOnly = attempt.routeReadOnly]() mutable {
            WipeTextOnExit wipe(password);
            preflightStorageFile(url, path, password, keyFiles, privateKeys, readOnly);
        };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(preflight));
    } else {
        co_await system_.storageFile->verifyPassword(attempt.containerPath, request.password, attempt.routeReadOnly);
    }
}

QCoro::Task<MountedVolume> VolumeManager::dispatchFileRoute(LocalMountAttempt& attempt) {
    const Uuid identifier = *attempt.storageIdentifier;
    if (StorageBuildPolicy::readOnlyMountsOnly()) {
        // The reader opens the container from this record, and only a lease
        // that protects the reader's file may stand behind it.
        if (!attempt.lease || attempt.lease->readerProtected != true) throw PlatformError::posix(EACCES);
        auto publish = [url = attempt.request.url, identifier] { publishReaderFileSource(url, identifier); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(publish));
    }

    LocalMountRouteRequest request;
    WipeTextOnExit wipe(request.password);
    request.url = attempt.request.url;
    request.containerPath = attempt.containerPath;
    request.name = attempt.displayName;
    request.identifier = identifier;
    request.password = attempt.request.password;
    request.readOnly = attempt.routeReadOnly;
    request.keyFiles = attempt.request.keyFiles;
    request.privateKeys = attempt.request.privateKeys;
    if (system_.host->usesBlockDevice) co_return co_await mountByAttaching(request);
    co_return co_await mountThroughFSClient(request);
}

}  // namespace tessarine
