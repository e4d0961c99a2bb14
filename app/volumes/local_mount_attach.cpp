// The two file routes of a local mount (attach as a raw disk image, or mount
// the file through the file-system client), the raw image attach the cloud
// mount shares, its watch for late attachments, and the registration of a
// storage unlocked with key files.

#include <span>

#include "app/records/hand_over_writers.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/runtime/tool_output.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_texts.h"
#include "base/memory/wipe_secret.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/process/run_process.h"
#include "registry/credential_envelope.h"

namespace tessarine {
namespace {

// Describes the finished mount for both routes. The attached disk is none when the file-system
// client mounted the file, as no device was attached then.
MountedVolume routeVolume(const LocalMountRouteRequest& request, std::string mountPoint,
                          std::optional<std::string> attachedDisk) {
    MountedVolume volume;
    volume.id = request.identifier;
    volume.name = request.name;
    volume.containerPath = request.containerPath;
    volume.mountPoint = std::move(mountPoint);
    volume.attachedDisk = std::move(attachedDisk);
    volume.readOnly = request.readOnly;
    return volume;
}

}  // namespace

// Packs the password and the transfer data of the key files into one envelope and stores it under
// the mount's identifier. It blocks, so registerForRoute calls it on a worker.
void VolumeManager::registerLocalMountWithKeyFiles(const std::string& password,
                                                   const std::vector<TVCKeyFileCapability>& keyFiles,
                                                   const std::vector<TVCKeyFileCapability>& privateKeys,
                                                   const Uuid& identifier, const std::string& name) {
    std::vector<uint8_t> passwordBytes(password.begin(), password.end());
    std::vector<uint8_t> envelope;
    // Refers to both buffers rather than copying them, and is set up before the envelope is
    // filled. The destructor therefore wipes the final contents on any exit, including a throw
    // while encoding or storing.
    struct Wipe {
        std::vector<uint8_t>& a;
        std::vector<uint8_t>& b;
        ~Wipe() {
            wipeInPlace(a);
            wipeInPlace(b);
        }
    } wipe{passwordBytes, envelope};

    std::vector<std::vector<uint8_t>> keyFileTransfers;
    for (const TVCKeyFileCapability& keyFile : keyFiles) keyFileTransfers.push_back(keyFile.transferData());
    std::vector<std::vector<uint8_t>> privateKeyTransfers;
    for (const TVCKeyFileCapability& privateKey : privateKeys) privateKeyTransfers.push_back(privateKey.transferData());
    // One private key is enough to select the certificate form; the key files travel in either
    // form.
    envelope = privateKeys.empty()
                   ? SectorProbeCredentialEnvelope::encodeCredentials(passwordBytes, keyFileTransfers, std::nullopt)
                   : SectorProbeCredentialEnvelope::encodeCertificateCredentials(passwordBytes, keyFileTransfers,
                                                                                 privateKeyTransfers, std::nullopt);
    registerLocalMountCredentials(identifier, name, envelope);
}

// Writes the registration the extension reads; throws what the store threw.
QCoro::Task<> VolumeManager::registerForRoute(const LocalMountRouteRequest& request) {
    // Refused before anything is written, as neither registration below carries further unlock
    // items. The first registration of both routes reports this as a keychain error.
    if (request.furtherUnlockItems > 0) throw PlatformError::posix(ENOTSUP);
    // A password alone goes through the record store; key files or private keys need the envelope.
    if (request.keyFiles.empty() && request.privateKeys.empty()) {
        co_await system_.records->register_(request.identifier, request.name, request.password);
        co_return;
    }
    // The worker gets its own copies. The lambda is mutable so that its copy of the password can
    // be overwritten when the work ends.
    auto work = [password = request.password, keyFiles = request.keyFiles, privateKeys = request.privateKeys,
                 identifier = request.identifier, name = request.name]() mutable {
        WipeTextOnExit wipe(password);
        registerLocalMountWithKeyFiles(password, keyFiles, privateKeys, identifier, name);
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// Renews the registration between two attempts. A build limited to read-only mounts also has the
// file source published again under the same identifier.
QCoro::Task<> VolumeManager::registerForRetry(const LocalMountRouteRequest& request) {
    co_await registerForRoute(request);
    if (!StorageBuildPolicy::readOnlyMountsOnly()) co_return;
    auto publish = [url = request.url, identifier = request.identifier] { publishReaderFileSource(url, identifier); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(publish));
}

// A failed query yields no lines, so it cannot take the place of the mount error being reported.
QCoro::Task<std::vector<std::string>> VolumeManager::extensionFailureLines() {
    try {
        co_return co_await system_.host->extensionFailures();
    } catch (...) {
        co_return {};
    }
}

// Prefers the extension's own words, joined by single spaces, over the caller's message: the lines
// "a" and "b" give "a b", and no lines give the fallback.
QCoro::Task<std::string> VolumeManager::extensionFailureDetail(std::string fallback) {
    const std::vector<std::string> lines = co_await extensionFailureLines();
    if (lines.empty()) co_return fallback;
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : " ") + line;
    co_return joined;
}

// Mounts the file as a path resource: open access, register the credentials, then try up to
// kMountAttempts times. A failure that ends the attempts removes the registration before it
// throws; a success leaves it in place.
QCoro::Task<MountedVolume> VolumeManager::mountThroughFSClient(LocalMountRouteRequest request) {
    // The request is taken by value, so this wipes the coroutine's own copy of the password; the
    // caller's copy is the caller's to wipe.
    WipeTextOnExit wipePassword(request.password);
    // Declared outside the try block so that the access object lives through all attempts, not
    // just until it has been obtained.
    std::shared_ptr<SecurityScopedURLAccess> access;
    try {
        access = co_await system_.storageFile->securityScopedAccess(request.url, request.readOnly);
    } catch (const std::exception& error) {
        throw MountError::unreadable(request.name, describeError(error));
    }
    try {
        co_await registerForRoute(request);
    } catch (const std::exception& error) {
        throw MountError::keychain(describeError(error));
    }

    // No access object: the URL needs no scope of its own.
    const StorageURL source = access ? access->url : request.url;

    std::string lastMessage;
    bool permissionDenied = false;
    bool disabled = false;
    // The loop has no condition of its own: it ends by the return on success, by a disabled
    // extension, or at the last attempt.
    for (int attempt = 1;; ++attempt) {
        appendLog(mountAttemptPrefix(attempt) + formatVolumeText("mounting %@ through FSClient…", {request.name}));
        // The result is tested after the handler, because C++ does not allow co_await inside a
        // catch block and the failure path has to await.
        std::optional<StorageURL> mounted;
        try {
            std::vector<std::string> options;
            // The second argument is the opposite of readOnly: true asks for a writable mount.
            mounted = co_await system_.host->mountPathResource(source, !request.readOnly, std::move(options));
        } catch (const std::exception& error) {
            lastMessage = describeError(error);
            // Overwritten at each thrown failure, so the final error reflects the last one and not
            // an earlier EPERM.
            permissionDenied = isPosixError(error, EPERM);
        }
        if (mounted) {
            const std::string mountPoint = normalizePath(mounted->path());
            appendLog("mounted at " + mountPoint);
            co_return routeVolume(request, mountPoint, std::nullopt);
        }
        appendLog(mountAttemptPrefix(attempt) + std::string(localizedVolumeText("FSClient mount failed: ")) +
                  lastMessage);

        // Three states: enabled, disabled, or unknown when the query gives no answer or throws. An
        // empty optional does not equal false, so an unknown state goes on to the retry.
        std::optional<bool> enabled;
        try {
            enabled = co_await system_.host->fileSystemExtensionEnabled();
        } catch (...) {
        }
        if (enabled == false) {
            // Further attempts cannot succeed while the extension is off, so the status is
            // published for observers and the loop ends.
            extensionStatus_ = ExtensionStatus::disabled();
            Q_EMIT extensionStatusChanged();
            appendLog("FSKit confirmed that Tessarine File System is disabled");
            disabled = true;
            break;
        }
        // Checked before the delay, so the last failure neither waits nor registers again.
        if (attempt == kMountAttempts) break;
        co_await system_.wait->sleep(kMountRetryDelay);
        // A failed renewal does not end the loop; the next attempt shows whether the mount works
        // regardless.
        try {
            co_await registerForRetry(request);
        } catch (...) {
        }
    }

    const std::vector<std::string> lines = co_await extensionFailureLines();
    for (const std::string& line : lines) appendLog("extension: " + line);
    // A failure to remove the registration is swallowed so that the caller learns why the mount
    // failed.
    try {
        co_await system_.records->removeRegistration(request.identifier);
    } catch (...) {
    }
    // The most specific cause wins: a disabled extension, then a denied permission, then the
    // general failure with the extension's details.
    if (disabled) throw MountError::extensionDisabled(request.name);
    if (permissionDenied) throw MountError::mountPermissionDenied(request.name, lastMessage);
    // Awaited apart from the throw: g++ 12 mishandles a co_await inside one.
    const std::string detail = co_await extensionFailureDetail(lastMessage);
    throw MountError::mountFailed(request.name, detail);
}

// Attaches the file as a raw image and lets DiskArbitration mount it. The credentials are
// registered first because the extension looks them up during the mount; the reason for giving up
// is kept until the registration has been removed.
QCoro::Task<MountedVolume> VolumeManager::mountByAttaching(LocalMountRouteRequest request) {
    WipeTextOnExit wipePassword(request.password);
    try {
        co_await registerForRoute(request);
    } catch (const std::exception& error) {
        throw MountError::keychain(describeError(error));
    }
    appendLog("registered " + request.name + " as " + request.identifier.text() + "; attaching for DiskArbitration…");

    // Records why the loop ended, so that the cleanup below is written once for all failures;
    // other stands for attempts used up.
    enum class Stop { invalidPassword, extensionDisabled, unresponsive, other };
    Stop stop = Stop::other;
    std::string lastLine;
    for (int attempt = 1;; ++attempt) {
        const RawImageAttachment attachment =
            co_await attachRawImage(request.containerPath, request.readOnly, std::chrono::seconds(25));
        // All three are required. Status 0 with a device but no mount point means attached yet not
        // mounted, and is handled as a failure.
        if (attachment.status == 0 && attachment.device && attachment.mountPoint) {
            appendLog("mounted by DiskArbitration at " + *attachment.mountPoint + " (" + *attachment.device + ")" +
                      (request.readOnly ? " read-only" : ""));
            co_return routeVolume(request, *attachment.mountPoint, attachment.device);
        }
        lastLine = lastOutputLine(attachment.output);
        appendLog(mountAttemptPrefix(attempt) + "attach/mount failed (" + std::to_string(attachment.status) +
                  "): " + lastLine);
        const std::vector<std::string> lines = co_await extensionFailureLines();
        for (const std::string& line : lines) appendLog("extension: " + line);
        // A half-finished attachment is released before the next try. A failed detach is not
        // fatal: it just leaves no log line.
        if (attachment.device) {
            QCoro::Task<DiskToolAnswer> detaching =
                system_.host->detachImage(*attachment.device, false, std::chrono::seconds(20));
            const DiskToolAnswer detached = co_await std::move(detaching);
            if (detached.status == 0) appendLog("detached " + *attachment.device);
        }

        // Judged before the timeout: a timed-out attach whose output or extension lines already
        // point to a wrong password is reported as that, not as an unresponsive system.
        const AttachFailureKind kind = classifyAttachFailure(lastLine, lines);
        if (kind == AttachFailureKind::invalidPassword) {
            stop = Stop::invalidPassword;
            break;
        }
        if (kind == AttachFailureKind::extensionDisabled) {
            stop = Stop::extensionDisabled;
            break;
        }
        // Another attempt could block for the full 25 seconds again, so a timeout ends the loop at
        // once.
        if (attachment.status == ProcessResult::kTimedOut) {
            appendLog("DiskArbitration is not responding; giving up without retrying");
            stop = Stop::unresponsive;
            break;
        }
        if (attempt == kMountAttempts) break;
        try {
            co_await registerForRetry(request);
        } catch (...) {
        }
        co_await system_.wait->sleep(kMountRetryDelay);
    }

    try {
        co_await system_.records->removeRegistration(request.identifier);
    } catch (...) {
    }
    // The three named reasons throw here; other leaves the switch so that the extension's details
    // can be awaited first.
    switch (stop) {
        case Stop::invalidPassword:
            appendLog("giving up: invalid password");
            throw MountError::invalidPassword(request.name);
        case Stop::extensionDisabled:
            appendLog("giving up: extension appears disabled");
            throw MountError::extensionDisabled(request.name);
        case Stop::unresponsive:
            appendLog("giving up: subsystem unresponsive");
            throw MountError::subsystemUnresponsive(request.name);
        case Stop::other:
            break;
    }
    appendLog("giving up: " + lastLine);
    const std::string detail = co_await extensionFailureDetail(lastLine);
    throw MountError::mountFailed(request.name, detail);
}

// Reduces the attach answer to one device and one mount point. A failed attach is reported through
// the status, and may still carry a device that the caller has to detach.
QCoro::Task<RawImageAttachment> VolumeManager::attachRawImage(std::string imagePath, bool readOnly,
                                                              System::Duration timeout) {
    QCoro::Task<DiskImageAttachment> attaching =
        system_.host->attachImage({std::move(imagePath), readOnly, true, timeout});
    const DiskImageAttachment result = co_await std::move(attaching);

    RawImageAttachment attachment;
    attachment.status = result.status;
    attachment.output = result.output;
    // The device first in text order, the first mount point among the entities.
    for (const LoopImageEntity& entity : result.entities) {
        // With entities /dev/disk4s1 and /dev/disk4 the device becomes /dev/disk4, as a prefix
        // sorts first. This is text order, not number order. The mount point may come from a
        // different entity than the device.
        if (!attachment.device || entity.device < *attachment.device) attachment.device = entity.device;
        if (!attachment.mountPoint) attachment.mountPoint = entity.mountPoint;
    }
    co_return attachment;
}

// Watches for an image that turns up after its attach was given up. One that is both attached and
// mounted is returned for use; one that got a device but no mount point is detached at the end,
// and the result is none.
QCoro::Task<std::optional<RawImageAttachment>> VolumeManager::detachLateCloudAttachments(std::string imagePath,
                                                                                         Uuid cloudVolumeID) {
    // Both sides of the comparison are resolved this way, so a symbolic link in either path does
    // not hide a match.
    auto resolve = [](std::string path) {
        return runBlockingWork(WorkPriority::userInitiated,
                               [path = std::move(path)] { return resolvedRealPath(path); });
    };
    const std::string target = co_await resolve(imagePath);
    // Kept across passes: a device seen once is still detached if later listings show no mount
    // point.
    std::optional<std::string> pendingDevice;
    for (int pass = 0;; ++pass) {
        const std::vector<AttachedImage> images = co_await system_.host->attachedImages();
        for (const AttachedImage& image : images) {
            if (!image.path) continue;
            const std::string resolved = co_await resolve(*image.path);
            if (resolved != target) continue;
            if (image.device && image.mountPoint) {
                RawImageAttachment found;
                found.device = image.device;
                found.mountPoint = image.mountPoint;
                co_return found;
            }
            // Attached but not mounted yet: remember the device and give the mount further passes
            // to finish.
            if (image.device) pendingDevice = image.device;
            // Leaves the image loop, not the watch: the first image with this path decides the
            // pass.
            break;
        }
        const std::shared_ptr<const CloudMountFailureRecord> failed =
            co_await system_.records->cloudFailure(cloudVolumeID);
        // A failure record for this volume means that waiting longer is pointless, so the watch
        // ends without the delay.
        if (failed) break;
        co_await system_.wait->sleep(kMountRetryDelay);
        // Passes count from 0, so there are at most 15 listings, with a delay after the last one
        // too.
        if (pass == 14) break;
    }
    // Reached when no finished mount was found; a failed detach is logged and does not change the
    // result.
    if (pendingDevice) {
        QCoro::Task<DiskToolAnswer> detaching =
            system_.host->detachImage(*pendingDevice, false, std::chrono::seconds(20));
        const DiskToolAnswer detached = co_await std::move(detaching);
        if (detached.status == 0) {
            appendLog("detached late cloud attachment " + *pendingDevice);
        } else {
            appendLog("could not detach late cloud attachment " + *pendingDevice + ": " + detached.output);
        }
    }
    co_return std::nullopt;
}

std::string VolumeManager::cloudProxyPath(const CloudMountDescriptor& descriptor) {
    return createCloudProxyFile(descriptor.mountID);
}

}  // namespace tessarine
