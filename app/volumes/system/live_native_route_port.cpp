/*
 * Decides at construction whether the native route is open to this process, then serves the
 * route's queries. Write failures and volume presence are looked up as blocking work, and the NTFS
 * inspection runs under a token tied to the caller's stop. The checkpoint, the filesystem list and
 * the presence function answer ENOTSUP.
 */
#include "app/volumes/system/live_native_route_port.h"

#include <memory>
#include <stop_token>
#include <utility>

#include "app/protection/storage_guard_client.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/native/native_ntfs_inspection.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "registry/write_failures.h"

namespace tessarine {
namespace {

// The inspection's own cancellation token, cancelled by a stop of the open
// that asked for it: the engine's unlock reads it and ends early.
QCoro::Task<std::optional<NTFSOpenFailure>> inspectUntilStopped(StorageURL url, StorageSourceAccess source,
                                                                SecretString password, TVCUnlockCapabilities unlock,
                                                                std::stop_token stop) {
    // Shared because both the stop callback and the inspection hold the token.
    auto cancellation = std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt);
    // If the stop was requested earlier, the callback runs right here, so the inspection starts
    // with a token already cancelled.
    const std::stop_callback cancelInspection(stop, [cancellation] { cancellation->cancel(); });
    QCoro::Task<std::optional<NTFSOpenFailure>> inspecting = runNativeNTFSInspection(
        std::move(url), std::move(source), std::move(password), std::move(unlock), cancellation);
    // Awaiting inside this scope keeps the callback registered until the inspection ends;
    // returning the task would unregister it at once and a later stop would go unheard.
    co_return co_await std::move(inspecting);
}

}  // namespace

LiveNativeRoutePort::LiveNativeRoutePort(bool nativeOpenHooksBound, std::shared_ptr<MachineFacts> machine)
    : machine_(std::move(machine)) {
    // Without root, the protection service attaches for the user when its socket is there.
    const bool self = processMayAttachAndMount();
    // The socket is looked for only when the process cannot attach by itself, so self and
    // throughService are never both true.
    const bool throughService = !self && storageGuardSocketPresent(StorageGuardClientEndpoint::fromEnvironment());
    // With the hooks bound, no rights of its own and the socket present, self is false,
    // throughService true and the route open. With the hooks unbound the route stays closed even
    // though nativeAttachThroughService may be true, so that flag alone does not mean the route is
    // enabled.
    const bool open = nativeOpenHooksBound && (self || throughService);
    nativeTVCEnabled = open;
    nativeAttachThroughService = throughService;
    nativeLifecycleOwnerEnabled = open;
}

QCoro::Task<void> LiveNativeRoutePort::nativeCheckpoint(std::string, Uuid) {
    throw PlatformError::posix(ENOTSUP);
    co_return;
}

QCoro::Task<std::vector<std::string>> LiveNativeRoutePort::nativeFilesystems(std::shared_ptr<const NativeTVCImage>) {
    throw PlatformError::posix(ENOTSUP);
    co_return std::vector<std::string>{};
}

QCoro::Task<std::optional<NTFSOpenFailure>> LiveNativeRoutePort::nativeNTFSInspection(
    StorageURL url, StorageSourceAccess source, std::string password, Capabilities keyFiles, Capabilities privateKeys,
    std::optional<TVCKeyFileCapability> headerBackup, std::stop_token stop) {
    // The members are filled in the order key files, header backup, private keys, which is not the
    // parameters' order. Key files and private keys share one type, so swapping them would still
    // compile.
    return inspectUntilStopped(
        std::move(url), std::move(source), SecretString(std::move(password)),
        TVCUnlockCapabilities{std::move(keyFiles), std::move(headerBackup), std::move(privateKeys)}, std::move(stop));
}

QCoro::Task<std::optional<int32_t>> LiveNativeRoutePort::nativeWriteFailure(SectorProbeRegistration registration) {
    // An empty result means no failure is recorded; a recorded one yields its code, whatever the
    // value.
    auto work = [registration]() -> std::optional<int32_t> {
        if (std::optional<SectorProbeWriteFailure> failure = SectorProbeRegistry::loadWriteFailure(registration))
            return failure->code;
        return std::nullopt;
    };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<bool> LiveNativeRoutePort::nativeVolumePresent(NativeTVCVolume volume) {
    // The work holds its own reference to the machine facts instead of `this`, so it can still run
    // after the port is gone.
    auto work = [machine = machine_, volume] { return machine->nativeVolumePresent(volume); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<std::function<bool(const NativeTVCVolume&)>> LiveNativeRoutePort::nativeVolumePresence() {
    throw PlatformError::posix(ENOTSUP);
    co_return std::function<bool(const NativeTVCVolume&)>{};
}

}  // namespace tessarine
