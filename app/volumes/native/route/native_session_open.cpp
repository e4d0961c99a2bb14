/*
 * Runs a native open as one ordered sequence: a mount base name is chosen and reserved, a
 * read-write request is inspected through a read-only session, and then a second, new session is
 * opened and recorded with the manager. Both sessions come from the same binding, which the
 * inspection copies and weakens. Once the name is reserved, a failure is kept as an exception
 * pointer and passed to rollBackNativeOpen together with the name and whatever session exists by
 * then. Success and the NTFS refusal instead release the name and announce the end here.
 */
#include "app/volumes/native/route/native_session_open.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/native/route/bound_native_session_hooks.h"
#include "app/volumes/native/route/native_open_rollback.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "platform/disks/native_mount_names.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using Session = NativeTVCSession<SectorProbeRegistration>;

// The container's file name without its extension: "Projects" for "Projects.tvc".
std::string baseOfContainer(const StorageURL& url) {
    std::string name = url.lastPathComponent();
    const std::string extension = url.pathExtension();
    // The extra one removes the dot: "Projects.tvc" has 12 characters, less 3 for "tvc" and 1 for
    // the dot leaves the 8 of "Projects". A name without an extension must skip this, or it would
    // lose its last character.
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    return name;
}

// A new session over the operations, its record named by a new request
// identifier; the record's folder is made off the main actor.
QCoro::Task<std::shared_ptr<Session>> newSession(VolumeManager& manager,
                                                 std::shared_ptr<NativeSessionOperations> operations,
                                                 NativeSessionBinding binding) {
    const Uuid requestID = randomUuid();
    // The lambda holds its own shared pointer, so the operations outlive the worker that runs it.
    auto locate = [operations, requestID] { return operations->recordURL(requestID); };
    binding.recordURL = co_await runBlockingWork(WorkPriority::userInitiated, std::move(locate));
    // Copied out before the binding is moved into its shared constant form on the next statement;
    // the session still needs the URL afterwards.
    const StorageURL url = binding.url;
    NativeSessionContext context{&manager, std::make_shared<const NativeSessionBinding>(std::move(binding)),
                                 std::make_shared<NativeSessionCells>()};
    co_return std::make_shared<Session>(
        url, requestID, std::make_unique<BoundNativeSessionHooks>(std::move(operations), std::move(context)));
}

// The names of the image's file systems.
QCoro::Task<std::vector<std::string>> imageFileSystems(VolumeManager& manager, NativeSessionOperations& operations,
                                                       NativeTVCImage image) {
    // There are two ways to learn the names. A port that can list file systems itself is asked
    // directly; otherwise the image's volumes are requested from the operations and their file
    // system names are collected, duplicates included. With neither way the open fails with
    // ENOTSUP, because the caller must not go on without knowing whether NTFS is present.
    if (NativeRoutePort& native = *manager.system().native; native.hasNativeFilesystems()) {
        QCoro::Task<std::vector<std::string>> listing =
            native.nativeFilesystems(std::make_shared<const NativeTVCImage>(std::move(image)));
        std::vector<std::string> names = co_await std::move(listing);
        co_return names;
    }
    if (!operations.hasImageVolumes()) throw PlatformError::posix(ENOTSUP);
    QCoro::Task<std::vector<NativeTVCVolume>> listing =
        operations.mountImageVolumes(manager, std::move(image), true, false, std::nullopt);
    const std::vector<NativeTVCVolume> volumes = co_await std::move(listing);
    std::vector<std::string> names;
    for (const NativeTVCVolume& volume : volumes) names.push_back(volume.filesystem);
    co_return names;
}

// Compares the whole name without regard to case, so "NTFS" matches and "ntfs-3g" does not. The
// argument is a copy because it is lowered in place, and the characters pass as unsigned because
// tolower is undefined for negative values.
bool isNTFS(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "ntfs";
}

// Collects what both sessions of one open have in common. The record URL is left out because
// newSession fills it in for each new request identifier, and the inspection switches the lease
// activation off again in its own copy.
NativeSessionBinding bindingOf(const NativeOpenRequest& request, bool usesBlockDevice, const std::string& baseName) {
    NativeSessionBinding binding;
    binding.url = request.url;
    binding.readOnly = request.readOnly;
    binding.blockTransport = usesBlockDevice;
    binding.source = request.source;
    binding.ownedBusyMark = request.ownedBusyMark;
    binding.keyFiles = request.keyFiles;
    binding.privateKeys = request.privateKeys;
    binding.headerBackup = request.headerBackup;
    binding.baseName = baseName;
    binding.lease = request.lease;
    binding.activateLease = true;
    return binding;
}

}  // namespace

// Compares against the names in the map and ignores the paths, so an entry for the same container
// also counts as taken. With "Projects" and "Projects (2)" taken, the loop tries number 2, finds
// it held, and answers "Projects (3)". The comparison is exact, including case.
std::string uniqueNativeMountBaseName(const std::string& base, const std::map<std::string, std::string>& taken) {
    std::set<std::string> names;
    for (const auto& [path, name] : taken) names.insert(name);
    std::string candidate = base;
    for (uint64_t number = 2; names.contains(candidate); ++number) {
        candidate = base + " (" + std::to_string(number) + ")";
    }
    return candidate;
}

QCoro::Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager, NativeOpenRequest request,
                                                            std::shared_ptr<NativeSessionOperations> operations) {
    // The request is a by-value parameter and so lives in the coroutine's frame: the password
    // stays readable across the suspensions below and is wiped on return and on throw alike.
    WipeTextOnExit wipe(request.password);
    // A key-block backup may only unlock for reading; nothing has happened yet.
    if (request.headerBackup && !request.readOnly) throw PlatformError::posix(EROFS);
    // The callback is optional, and calling an empty std::function would throw.
    const auto announce = [&request](bool available) {
        if (request.cancellationAvailabilityChanged) request.cancellationAvailabilityChanged(available);
    };
    announce(true);

    std::string baseName;
    try {
        // There is no suspension between reading the taken names and the reservation below. An
        // await in between would let another open pick the same name.
        baseName = uniqueNativeMountBaseName(baseOfContainer(request.url), manager.nativeMountBaseNames());
        // Only a base name that yields mount-point names is reserved.
        TVCNativeMountNames::components(baseName);
    } catch (...) {
        // Nothing is reserved yet at this point, so the announcement is all there is to take back.
        announce(false);
        throw;
    }
    manager.reserveNativeMountBaseName(request.path, baseName);

    const NativeSessionBinding requested = bindingOf(request, manager.system().host->usesBlockDevice, baseName);
    std::shared_ptr<Session> session;
    // Failures are stored and handled after the catch blocks, because a coroutine may not await
    // inside a handler and the rollback has to be awaited.
    std::exception_ptr failure;

    // A read-write request looks at the image first: NTFS stays with the file route.
    if (!request.readOnly) {
        bool ntfs = false;
        try {
            // The inspection works on its own copy: read-only, without a header backup and without
            // activating the lease. The requested binding stays intact for the real open.
            NativeSessionBinding inspection = requested;
            inspection.readOnly = true;
            inspection.headerBackup.reset();
            inspection.activateLease = false;
            QCoro::Task<std::shared_ptr<Session>> creating = newSession(manager, operations, std::move(inspection));
            session = co_await std::move(creating);
            QCoro::Task<Session::Snapshot> opening = session->open(request.password, false, request.stop);
            const Session::Snapshot opened = co_await std::move(opening);
            if (!opened.image) throw PlatformError::posix(EIO);
            QCoro::Task<std::vector<std::string>> listing = imageFileSystems(manager, *operations, *opened.image);
            const std::vector<std::string> fileSystems = co_await std::move(listing);
            // An empty list is treated as an error. any_of over no names would answer false, and
            // the read-write open would go on as if NTFS had been ruled out.
            if (fileSystems.empty()) throw PlatformError::posix(ENOTSUP);
            // The inspection ends before the result is acted on, so that neither the file route
            // nor the second session meets a container this one still has open. If the close
            // throws, the session pointer is still set and the rollback receives it.
            QCoro::Task<> closing = session->close(false);
            co_await std::move(closing);
            // A stop that arrives during the listing is honoured after the close and takes the
            // same rollback path as other failures.
            throwIfStopped(request.stop);
            ntfs = std::any_of(fileSystems.begin(), fileSystems.end(), isNTFS);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The session is null here when creating it was what failed. The empty answer below is
            // reached when the rollback returns without throwing.
            QCoro::Task<> rollingBack = rollBackNativeOpen(manager, request, baseName, session, failure);
            co_await std::move(rollingBack);
            co_return std::nullopt;
        }
        if (ntfs) {
            manager.appendLog("native TVC inspection selected file handler for requested NTFS RW");
            // Declining is not a failure: the inspection session is already closed, so giving back
            // the name and announcing the end is enough before the file route takes over.
            manager.releaseNativeMountBaseName(request.path);
            announce(false);
            co_return std::nullopt;
        }
        // Drops the closed inspection session. Otherwise a failure while creating the next one
        // would hand the old session to the rollback.
        session.reset();
    }

    try {
        // Builds a second session with a new request identifier and record instead of reopening
        // the first, since the inspection's binding was read-only and left the lease inactive.
        QCoro::Task<std::shared_ptr<Session>> creating = newSession(manager, operations, requested);
        session = co_await std::move(creating);
        QCoro::Task<Session::Snapshot> opening = session->open(request.password, true, request.stop);
        co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QCoro::Task<> rollingBack = rollBackNativeOpen(manager, request, baseName, session, failure);
        co_await std::move(rollingBack);
        co_return std::nullopt;
    }

    // The volume is recorded while the name is still reserved, and nothing suspends from here to
    // the return, so another open cannot observe the state in between.
    MountedVolume volume = manager.recordNativeVolume(session, request.path, baseName, request.lease);
    manager.appendLog("opened native TVC " + request.name + " readOnly=" + (request.readOnly ? "true" : "false") +
                      " at " + volume.mountPoint);
    manager.releaseNativeMountBaseName(request.path);
    announce(false);
    co_return volume;
}

QCoro::Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager, LocalMountAttempt& attempt,
                                                            std::shared_ptr<NativeSessionOperations> operations) {
    // The password is copied, so the wipe in the other overload leaves the attempt's own copy in
    // place for the file route if this one declines.
    NativeOpenRequest request;
    request.url = attempt.request.url;
    request.path = attempt.containerPath;
    request.name = attempt.displayName;
    request.password = attempt.request.password;
    // The access mode comes from the attempt's route decision, not from the original request.
    request.readOnly = attempt.routeReadOnly;
    request.source = attempt.source;
    request.lease = attempt.lease;
    request.ownedBusyMark = attempt.ownedMark;
    request.cancellationAvailabilityChanged = attempt.request.nativeCancellationAvailabilityChanged;
    request.keyFiles = attempt.request.keyFiles;
    request.privateKeys = attempt.request.privateKeys;
    request.headerBackup = attempt.request.headerBackup;
    request.stop = attempt.request.stop;
    QCoro::Task<std::optional<MountedVolume>> opening =
        openNativeSession(manager, std::move(request), std::move(operations));
    co_return co_await std::move(opening);
}

}  // namespace tessarine
