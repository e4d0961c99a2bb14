// The mount of an encrypted storage kept on a cloud drive. The application
// never opens the storage: it describes the mount in the keychain, hands the
// password over as a one-time token, writes a proxy file carrying the mount
// ID and attaches it as a raw disk image; the file-system module behind the
// attach reads the storage from the provider and leaves a failure record when
// it cannot. What was handed over goes again when the mount fails. Tasks
// whose arguments are made for the call are built in a statement of their
// own: g++ 12 destroys temporaries of a co_await twice.

#include <chrono>

#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/cloud/cloud_object_mount.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/random/random_uuid.h"
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

constexpr std::string_view kOrphanHolder = "a volume left by the previous Tessarine Mount process";
// The reader edition's module refuses every proxy (its source is not a
// verified local file) and leaves no failure record: three blind attempts
// would end in a vague error, after the password had reached the keychain.
constexpr std::string_view kEditionRefusal = "This edition requires a verified local read-only storage source.";
constexpr std::string_view kProxyFailure = "The Disk Arbitration proxy could not be created: ";

CloudDate cloudDateNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - kCloudReferenceDateOffset;
}

}  // namespace

QCoro::Task<MountedVolume> VolumeManager::mountCloudObject(CloudObjectLocator locator, std::string password,
                                                           std::optional<std::string> itemIdentifier,
                                                           std::optional<bool> reveal) {
    QCoro::Task<MountedVolume> mounting = neighbours_.managerSteps->mountCloudObject(
        *this, std::move(locator), std::move(password), std::move(itemIdentifier), reveal);
    co_return co_await std::move(mounting);
}

QCoro::Task<MountedVolume> VolumeManager::mountCloudObjectThroughProxy(CloudObjectLocator locator, std::string password,
                                                                       std::optional<std::string> itemIdentifier,
                                                                       std::optional<bool> reveal) {
    CloudObjectMount mount;
    mount.locator = std::move(locator);
    mount.password = SecretString(std::move(password));
    mount.itemIdentifier = std::move(itemIdentifier);
    mount.reveal = reveal;
    co_await prepareCloudObjectMount(mount);

    // The mount key is taken: every way out gives it back, and the proxy's
    // path once it is active.
    std::optional<MountedVolume> volume;
    std::exception_ptr failure;
    try {
        co_await handOverCloudObjectMount(mount);
        CloudAttachOutcome outcome = co_await attachCloudProxy(mount);
        if (outcome.attached) {
            QCoro::Task<MountedVolume> completing = completeCloudObjectMount(mount, *outcome.attached);
            volume = co_await std::move(completing);
        } else {
            QCoro::Task<> stopping = stopCloudObjectMount(mount, std::move(outcome));
            co_await std::move(stopping);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!mount.canonicalProxyPath.empty()) activeCloudProxyPaths_.erase(mount.canonicalProxyPath);
    endMounting(mount.key);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*volume);
}

QCoro::Task<> VolumeManager::prepareCloudObjectMount(CloudObjectMount& mount) {
    co_await awaitStartupCleanup();
    co_await system_.host->prepareFileSystemExtension();
    if (isTerminating_) throw MountError::applicationTerminating();
    const CloudProviderKind provider = mount.locator.provider;
    if (cloudProvidersBeingRemoved_.contains(provider)) throw MountError::cloudAccountChanging(provider);
    mount.name = mountVolumeName(mount.locator.displayName);
    mount.providerName = std::string(cloudProviderDisplayName(provider));
    if (StorageBuildPolicy::edition() == Edition::localReader)
        throw MountError::mountFailed(mount.name, std::string(kEditionRefusal));
    const std::optional<Uuid> identity = neighbours_.cloudFiles->cloudStorageIdentifier(mount.locator);
    if (identity && orphanedStorageIdentities_.contains(*identity))
        throw MountError::inUse(mount.name, std::string(kOrphanHolder));
    if (std::optional<MountedVolume> mounted = volumeForCloudLocator(mount.locator))
        throw MountError::alreadyMounted(std::move(*mounted));
    mount.key = cloudMountKey(mount.locator);
    beginMounting(mount.key, mount.name);
}

QCoro::Task<> VolumeManager::handOverCloudObjectMount(CloudObjectMount& mount) {
    CloudMountDescriptor& descriptor = mount.descriptor;
    descriptor.version = 1;
    descriptor.mountID = randomUuid();
    descriptor.locator = mount.locator;
    descriptor.createdAt = cloudDateNow();
    const Uuid mountID = descriptor.mountID;
    co_await system_.records->clearCloudFailure(mountID);

    std::optional<MountError> early;
    try {
        co_await system_.records->registerCloud(descriptor);
        co_await storeCloudMountToken(mount);
    } catch (const std::exception& error) {
        early.emplace(MountError::keychain(describeError(error)));
    }
    if (!early) {
        try {
            auto create = [descriptor] { return cloudProxyPath(descriptor); };
            mount.proxyPath = co_await runBlockingWork(WorkPriority::userInitiated, std::move(create));
        } catch (const std::exception& error) {
            early.emplace(MountError::mountFailed(
                mount.name, std::string(localizedVolumeText(kProxyFailure)) + describeError(error)));
        }
    }
    if (early) {
        // Both go, whether or not they were written.
        co_await system_.records->removeCloudRegistration(mountID);
        QCoro::Task<> discarding = system_.records->discardToken(mountID.text());
        co_await std::move(discarding);
        throw *early;
    }

    auto resolve = [path = mount.proxyPath] { return resolvedRealPath(path); };
    mount.canonicalProxyPath = co_await runBlockingWork(WorkPriority::userInitiated, std::move(resolve));
    activeCloudProxyPaths_.insert(mount.canonicalProxyPath);
}

QCoro::Task<> VolumeManager::storeCloudMountToken(const CloudObjectMount& mount) {
    // The token is the password: its bytes move into the write in storage of
    // their own, which the store wipes once written; nothing stays here.
    std::string token;
    assignOwned(token, mount.password.view());
    QCoro::Task<void> storing = system_.records->storeToken(std::move(token), mount.descriptor.mountID.text());
    wipeSecret(token);
    co_await std::move(storing);
}

QCoro::Task<MountedVolume> VolumeManager::completeCloudObjectMount(CloudObjectMount& mount,
                                                                   RawImageAttachment attachment) {
    MountedVolume volume;
    volume.id = mount.descriptor.mountID;
    volume.name = mount.name;
    volume.containerPath = mount.providerName + ": " + mount.locator.displayName;
    volume.mountPoint = *attachment.mountPoint;
    volume.attachedDisk = attachment.device;
    volume.readOnly = true;
    volume.backingImagePath = mount.proxyPath;
    volume.cloudLocator = mount.locator;
    volume.cloudItemIdentifier = mount.itemIdentifier;
    std::erase_if(volumes_, [&](const MountedVolume& listed) { return listed.id == volume.id; });
    volumes_.push_back(volume);
    Q_EMIT volumesChanged();

    // The volume is mounted and listed: a failure record that stays behind is
    // only logged, never the mount's failure.
    std::exception_ptr clearing;
    try {
        co_await system_.records->clearCloudFailure(volume.id);
    } catch (...) {
        clearing = std::current_exception();
    }
    if (clearing) appendLog("the cloud mount's last failure record stays: " + describeError(clearing));
    appendLog("mounted cloud object at " + volume.mountPoint + " (" + *volume.attachedDisk + ") read-only");
    if (mount.reveal.value_or(revealAfterMountPreference(defaults())))
        system_.user->reveal(StorageURL::fileURL(volume.mountPoint));
    // The volume owns the descriptor and the proxy file from here on.
    co_return volume;
}

QCoro::Task<> VolumeManager::stopCloudObjectMount(CloudObjectMount& mount, CloudAttachOutcome outcome) {
    const Uuid mountID = mount.descriptor.mountID;
    co_await system_.records->removeCloudRegistration(mountID);
    QCoro::Task<> discarding = system_.records->discardToken(mountID.text());
    co_await std::move(discarding);
    auto remove = [files = neighbours_.cloudFiles, path = mount.proxyPath] { files->removeCloudProxyFile(path); };
    try {
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(remove));
    } catch (...) {
    }
    const std::vector<std::string> lines = co_await extensionFailureLines();
    for (const std::string& line : lines) appendLog("extension: " + line);
    co_await system_.records->clearCloudFailure(mountID);

    std::optional<MountError> error = cloudMountStopError(mount.name, outcome);
    if (!error) {
        QCoro::Task<std::string> detailing = extensionFailureDetail(outcome.lastLine);
        const std::string detail = co_await std::move(detailing);
        error.emplace(MountError::mountFailed(mount.name, detail));
    }
    throw *error;
}

}  // namespace tessarine
