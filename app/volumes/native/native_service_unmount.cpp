/*
 * Takes a session's raw service mount down in a bounded loop and reports success only after a
 * final look finds none. The outer coroutine looks the mount up, hands its live URL to one attempt
 * at a time and looks again afterwards, so a fresh look-up, not the tool's answer, decides whether
 * to go on. An attempt takes the block route or the path route; both must finish a proof that
 * throws ESTALE before the unmount starts. Failures travel as POSIX errors, and EBUSY from an
 * attempt is the one code the loop absorbs.
 */
#include "app/volumes/native/native_service_unmount.h"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/native/native_image_checks.h"
#include "app/volumes/native/native_transport_image.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {
namespace {

[[noreturn]] void failServiceUnmount(int code) { throw PlatformError::posix(code); }

bool isServiceUnmountCode(const PlatformError& error, int code) {
    // Error numbers mean something only within their domain, so an equal number from another
    // domain must not count as a match.
    return error.errorDomain() == kPOSIXErrorDomain && error.errorCode() == code;
}

// The proven mount at the query's point; ESTALE when there is none.
NativeTVCServiceMount provenServiceMount(NativeTeardownOperations& operations, const RawServiceMountQuery& query) {
    const std::optional<NativeTVCServiceMount> found = operations.findServiceMount(query);
    if (!found) failServiceUnmount(ESTALE);
    return *found;
}

// The path a mount's source names: an absolute path as the host writes it,
// or a file URL; none for anything else.
std::optional<std::string> serviceSourcePath(const std::string& source) {
    if (source.starts_with('/')) return source;
    if (const std::optional<StorageURL> url = StorageURL::parse(source); url && url->isFileURL()) return url->path();
    return std::nullopt;
}

// Logs a failed unmount, then throws ETIMEDOUT when it ran out of time, else EBUSY.
QCoro::Task<void> unmountOrFail(NativeTeardownOperations& operations, bool withFolder, std::string_view what,
                                StorageURL live, bool forced) {
    // `live` is a by-value parameter and so stays in the coroutine frame while suspended; `what`
    // is only a view, so callers must pass text that outlives the await, as the literals below do.
    QCoro::Task<std::optional<UnmountFailure>> unmounting = withFolder
                                                                ? operations.unmountVolumeAndFolder(live.path(), forced)
                                                                : operations.unmountVolume(live.path(), forced);
    const std::optional<UnmountFailure> failed = co_await std::move(unmounting);
    if (!failed) co_return;
    // The reason is logged here because the error thrown next carries only a code.
    operations.log(std::string(what) + (failed->timedOut ? " timed out: " : " failed: ") + failed->reason);
    // The choice decides about retries: unmountServiceVolume catches EBUSY and tries again, while
    // ETIMEDOUT passes through its handler and ends the loop.
    failServiceUnmount(failed->timedOut ? ETIMEDOUT : EBUSY);
}

}  // namespace

void verifyBlockServiceMount(NativeTeardownOperations& operations, const RawServiceMountQuery& query,
                             const NativeTVCTransportImage& transport) {
    const SectorProbeBlockIdentity recorded = transportBlockIdentity(transport);
    // The whole identity is compared, not just the name, since a device name can later be given to
    // another device.
    if (!(operations.blockIdentity(recorded.bsdName) == recorded)) failServiceUnmount(ESTALE);
    const NativeTVCServiceMount mount = provenServiceMount(operations, query);
    // This view points into `mount`, which must stay a named local until the last comparison.
    std::string_view disk = mount.identity.source;
    if (!disk.starts_with(kNativeDevicePrefix)) failServiceUnmount(ESTALE);
    disk.remove_prefix(kNativeDevicePrefix.size());
    // The rest must equal the recorded name exactly: with "disk4" recorded, a source ending in
    // "disk4s1" is refused.
    if (!SectorProbeRegistry::isValidBSDName(std::string(disk)) || disk != recorded.bsdName) failServiceUnmount(ESTALE);
}

void verifyPathServiceMount(NativeTeardownOperations& operations, const RawServiceMountQuery& query,
                            const StorageURL& containerURL) {
    const NativeTVCServiceMount mount = provenServiceMount(operations, query);
    const std::optional<std::string> path = serviceSourcePath(mount.identity.source);
    // Both sides are normalized, so spellings that normalizePath treats as one path still match.
    // The test for a missing path must come first, because the comparison dereferences it.
    if (!path || normalizePath(*path) != normalizePath(containerURL.path())) failServiceUnmount(ESTALE);
}

QCoro::Task<void> attemptServiceUnmount(NativeTeardownOperations& operations, NativeTeardownSession session,
                                        SectorProbeRegistration registration, bool forced, StorageURL live,
                                        std::optional<NativeTVCServiceIdentity> identity) {
    // The expected source is left empty here; the verify function of the chosen route checks the
    // source itself.
    const RawServiceMountQuery query{live, registration.requestID, registration.readOnly, identity, std::nullopt};
    if (session.blockTransport) {
        // Writes the kernel still holds for the served image go to the
        // container before the service goes; a forced unmount does not wait.
        if (!StorageBuildPolicy::readOnlyMountsOnly() && !registration.readOnly && !forced) {
            // The closure owns its copy of the URL but borrows `operations`, which must outlive
            // the awaited work.
            auto flush = [&operations, raw = StorageURL::fileURL(live.path() + "/disk.raw")] {
                operations.flushImage(raw);
            };
            QCoro::Task<void> flushing = runBlockingWork(WorkPriority::userInitiated, std::move(flush));
            co_await std::move(flushing);
        }
        // Both levels are tested, the outer one first, before the double dereference below.
        // Without a transport image there is nothing to prove the mount against.
        if (!session.transportImage || !*session.transportImage) failServiceUnmount(ESTALE);
        const NativeTVCTransportImage transport = **session.transportImage;
        auto verify = [&operations, query, transport] { verifyBlockServiceMount(operations, query, transport); };
        QCoro::Task<void> verifying = runBlockingWork(WorkPriority::userInitiated, std::move(verify));
        // QCoro tasks start running when they are created, so the proof has to be awaited to its
        // end before the unmount task is made; otherwise the tool could start on an unproven
        // mount.
        co_await std::move(verifying);

        QCoro::Task<void> unmounting = unmountOrFail(operations, false, "bound FSKit block unmount", live, forced);
        co_await std::move(unmounting);
        co_return;
    }

    auto verify = [&operations, query, container = session.containerURL] {
        verifyPathServiceMount(operations, query, container);
    };
    QCoro::Task<void> verifying = runBlockingWork(WorkPriority::userInitiated, std::move(verify));
    co_await std::move(verifying);
    // Passing true selects unmountVolumeAndFolder; the block route passes false and uses
    // unmountVolume.
    QCoro::Task<void> unmounting = unmountOrFail(operations, true, "native TVC service unmount", live, forced);
    co_await std::move(unmounting);
}

QCoro::Task<void> unmountServiceVolume(NativeTeardownOperations& operations, NativeTeardownSession session,
                                       std::optional<StorageURL> serviceURL, SectorProbeRegistration registration,
                                       std::optional<NativeTVCServiceIdentity> identity, bool forced) {
    // A forced unmount is only ever aimed at a mount the record identifies.
    if (forced && !identity) failServiceUnmount(ESTALE);
    const Uuid requestID = registration.requestID;
    const bool readOnly = registration.readOnly;
    const std::optional<std::string> expected = expectedServiceSource(session);

    QCoro::Task<std::optional<NativeTVCServiceMount>> looking =
        findServiceMountOffMain(operations, {serviceURL, requestID, readOnly, identity, expected});
    const std::optional<NativeTVCServiceMount> found = co_await std::move(looking);
    if (found) {
        // From here on the look-ups use the URL where the mount was actually found, not the
        // caller's, which may be absent.
        const StorageURL live = found->url;
        const RawServiceMountQuery again{live, requestID, readOnly, identity, expected};
        for (int attempt = 0; attempt < kServiceUnmountAttempts; ++attempt) {
            QCoro::Task<std::optional<NativeTVCServiceMount>> before = findServiceMountOffMain(operations, again);
            // The mount may have gone since the last look, for instance during the pause; leaving
            // the loop still leads through the final check.
            if (!co_await std::move(before)) break;
            try {
                QCoro::Task<void> unmounting =
                    attemptServiceUnmount(operations, session, registration, forced, live, identity);
                co_await std::move(unmounting);
            } catch (const PlatformError& error) {
                // Busy is what the next attempt is for.
                if (!isServiceUnmountCode(error, EBUSY)) throw;
            }
            // This runs after a clean attempt and a busy one alike. It stands outside the handler
            // because C++ allows no co_await inside a catch block.
            QCoro::Task<std::optional<NativeTVCServiceMount>> after = findServiceMountOffMain(operations, again);
            if (!co_await std::move(after)) break;
            // With three attempts, the indexes 0 and 1 go on to the pause; at index 2, 2 + 1
            // equals 3 and EBUSY is thrown without another wait.
            if (attempt + 1 == kServiceUnmountAttempts) failServiceUnmount(EBUSY);
            QCoro::Task<void> pausing = operations.sleep(kServiceUnmountPause);
            co_await std::move(pausing);
        }
    }

    // The last look drops the identity and the expected source, so a mount of this request that
    // does not match them still counts as present. It also covers the case where the first look
    // found nothing.
    QCoro::Task<std::optional<NativeTVCServiceMount>> checking =
        findServiceMountOffMain(operations, {serviceURL, requestID, readOnly, std::nullopt, std::nullopt});
    if (co_await std::move(checking)) failServiceUnmount(EBUSY);
    QCoro::Task<void> reporting = operations.checkpoint("service-unmounted", requestID);
    co_await std::move(reporting);
}

}  // namespace tessarine
