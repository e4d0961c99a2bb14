/*
 * Runs one complete native session on a scratch container as a self-test: open, hold for a while,
 * close, and answer a pass line. Before the session exists, the source is inspected, leased and
 * inspected again, and those steps undo their own claims on failure. Afterwards the session is in
 * charge of the lease, and the probe does not return until it is closed. A failure along the way
 * is reported after that cleanup.
 */
#include "app/volumes/native/route/sector_p0_probe.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/volumes/local_mount_support.h"
#include "app/volumes/native/native_tvc_open_cleanup_failure.h"
#include "app/volumes/native/route/bound_native_session_hooks.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using P0Session = NativeTVCSession<SectorProbeRegistration>;

// Both conditions must hold: the scratch prefix and a container extension. The caller passes the
// resolved path, so the location actually opened is judged instead of the text requested.
bool insideSectorP0Scratch(const std::string& path) {
    return path.starts_with(kSectorP0ScratchPrefix) && hasContainerExtension(path);
}

// Closes until the session is closed, however often a close fails: the
// lease stays held (and the process with it) while anything is left.
QCoro::Task<void> closeSectorP0Session(VolumeManager& manager, P0Session& session) {
    // The phase decides, not the outcome of a single close: a close without a failure leads
    // straight to another look at the phase, while a failed one is logged and followed by a pause.
    while (session.snapshot().phase != NativeTVCSessionPhase::closed) {
        QCoro::Task<NativeCloseOutcome> closing = closeNativeSessionKeepingFailure(session);
        const NativeCloseOutcome outcome = co_await std::move(closing);
        if (!outcome.failure) continue;
        manager.appendLog("sector P0 cleanup pending; source lease retained: " +
                          nativeTVCErrorDescription(outcome.failure));
        QCoro::Task<void> pausing = manager.system().wait->sleep(kSectorP0CleanupPause);
        co_await std::move(pausing);
    }
}

}  // namespace

// Built after open, hold and close have all succeeded; the count is the number of volumes in the
// opened snapshot.
std::string sectorP0PassLine(const Uuid& requestID, size_t volumes) {
    return "PASS sector P0 request=" + requestID.text() + ": signed FSKit disk.raw, " + std::to_string(volumes) +
           " native filesystem(s) mounted/read in requested mode, image/service/context/transport retired";
}

QCoro::Task<std::string> runSectorP0Probe(VolumeManager& manager, SectorP0Request request,
                                          std::unique_ptr<SectorP0Services> services) {
    WipeTextOnExit wipe(request.password);
    if (StorageBuildPolicy::readOnlyMountsOnly())
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
    // Waits for startup cleanup first, since it can still change the list of volumes tested next.
    // The probe wants the application to itself and answers EBUSY otherwise.
    QCoro::Task<> cleaningUp = manager.awaitStartupCleanup();
    co_await std::move(cleaningUp);
    if (manager.isTerminating() || !manager.volumes().empty()) throw PlatformError::posix(EBUSY);

    // Capturing the services by reference works because this coroutine owns them and waits for the
    // worker before going on.
    auto resolve = [&services, path = request.path] { return services->resolve(path); };
    QCoro::Task<StorageURL> resolving = runBlockingWork(WorkPriority::userInitiated, std::move(resolve));
    const StorageURL url = co_await std::move(resolving);
    const std::string path = url.path();
    if (!insideSectorP0Scratch(path)) throw PlatformError::posix(EPERM);

    auto inspect = [&services, url, readOnly = request.readOnly] { return services->inspect(url, readOnly); };
    QCoro::Task<StorageSourceAccess> inspecting = runBlockingWork(WorkPriority::userInitiated, std::move(inspect));
    StorageSourceAccess source = co_await std::move(inspecting);

    // From here on, each way out has to end the mounting again, which is why the failures below
    // are caught and rethrown.
    manager.beginMounting(path, kSectorP0DisplayName);
    std::optional<StorageGuardMountLease> lease;
    try {
        QCoro::Task<std::optional<StorageGuardMountLease>> reserving = services->reserve(path, request.readOnly);
        lease = co_await std::move(reserving);
    } catch (...) {
        manager.endMounting(path);
        throw;
    }
    // An empty answer is a refusal without an exception. There is no lease to return, just the
    // mounting claim.
    if (!lease) {
        manager.endMounting(path);
        throw PlatformError::posix(EACCES);
    }

    // Holding the file against writers touches its change time: the source
    // is taken again, and must not have changed otherwise.
    std::exception_ptr retaken;
    try {
        auto again = [&services, url, readOnly = request.readOnly] { return services->inspect(url, readOnly); };
        QCoro::Task<StorageSourceAccess> inspectingAgain =
            runBlockingWork(WorkPriority::userInitiated, std::move(again));
        StorageSourceAccess current = co_await std::move(inspectingAgain);
        if (!sameSourceButChangeTime(current, source))
            throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);
        // The later inspection is the one kept, because it carries the change time as it stands
        // under the lease.
        source = std::move(current);
    } catch (...) {
        retaken = std::current_exception();
    }
    if (retaken) {
        // A lease that cannot be returned ends with this process.
        try {
            QCoro::Task<void> releasing = manager.system().protection->guardRelease(*lease);
            co_await std::move(releasing);
        } catch (...) {
        }
        manager.endMounting(path);
        // The caller gets the reason the source was rejected, even if returning the lease failed
        // as well.
        std::rethrow_exception(retaken);
    }

    const Uuid requestID = randomUuid();
    auto binding = std::make_shared<NativeSessionBinding>();
    binding->url = url;
    // The record lies beside the scratch container and carries the request identifier in its name,
    // so repeated probes do not share one.
    binding->recordURL =
        StorageURL::fileURL(url.deletingLastPathComponent().path() + "/native-session-" + requestID.text() + ".json");
    binding->readOnly = request.readOnly;
    binding->blockTransport = request.blockTransport || manager.system().host->usesBlockDevice;
    binding->source = std::move(source);
    binding->lease = lease;
    // The session both activates and releases the lease. This function therefore makes no release
    // call of its own once the session exists.
    binding->activateLease = true;
    binding->releaseLease = true;
    binding->auditVolumes = true;
    // Chosen by the transport in effect, not by the request's flag: a host that uses block devices
    // gets the block transport hold even if the request did not ask for it.
    const auto hold = binding->blockTransport ? kSectorP0BlockTransportHold : kSectorP0Hold;
    NativeSessionContext context{&manager, std::move(binding), std::make_shared<NativeSessionCells>()};
    P0Session session(url, requestID,
                      std::make_unique<BoundNativeSessionHooks>(services->operations(), std::move(context)));

    std::exception_ptr failure;
    size_t volumes = 0;
    try {
        QCoro::Task<P0Session::Snapshot> opening = session.open(request.password, true);
        const P0Session::Snapshot opened = co_await std::move(opening);
        // Remembered now because the pass line is written after the session has closed.
        volumes = opened.volumes.size();
        manager.appendLog("sector P0 coordinator retains " + std::to_string(volumes) +
                          " native filesystem(s) until close");
        QCoro::Task<void> holding = manager.system().wait->sleep(hold);
        co_await std::move(holding);
        // This first close is part of the test. If it fails, the probe fails, even when a repeated
        // close below succeeds.
        QCoro::Task<void> closing = session.close(false);
        co_await std::move(closing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike. A session that is already closed passes through at
    // once; one left open by a failed open, hold or close is closed here.
    QCoro::Task<void> finishing = closeSectorP0Session(manager, session);
    co_await std::move(finishing);
    // Ended after the session is closed, so the path stays marked as busy while cleanup is being
    // retried.
    manager.endMounting(path);
    if (failure) std::rethrow_exception(failure);
    co_return sectorP0PassLine(requestID, volumes);
}

}  // namespace tessarine
