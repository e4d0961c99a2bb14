/*
 * Creates new storages and keeps the settings and status around them: the SMB write policy, the
 * scan of module mounts and the state of the file system extension. createStorage checks its
 * arguments in the coroutine, hands the long part to blocking work and touches the manager's own
 * lists only once that work has returned. The extension status is stored in extensionStatus_ and
 * announced by a signal, while its text is made separately from a status passed in. The methods
 * here do not call one another and need no fixed order.
 */
#include <cerrno>

#include "app/runtime/blocking_work.h"
#include "app/volumes/smb_write_policy.h"
#include "app/volumes/storage_creation.h"
#include "app/volumes/volume_manager.h"
#include "app/volumes/volume_texts.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

// Equals 10 × 1048576 bytes. It is a floor for containers only, as a size of zero selects an
// archive and is never raised.
constexpr uint64_t kSmallestContainer = 10485760;
constexpr std::string_view kExtensionIdentifier = "com.ombrix.tessarinemount.fs";

}  // namespace

// A size of zero asks for a TVA archive, any other size for a TVC container. Failures leave as
// exceptions, and then neither the log line nor the recent list is written.
QCoro::Task<> VolumeManager::createStorage(StorageURL destination, std::string password, uint64_t sizeInBytes,
                                           std::shared_ptr<StorageCreationControl> control,
                                           std::optional<TVCAdvancedCreationRequest> request,
                                           TVCNativeFileSystem fileSystem) {
    StorageBuildPolicy::requireContainerMutation();
    // An archive takes no advanced request and no explicit file system, so the combination is
    // refused rather than silently ignored.
    if (sizeInBytes == 0 && (request || fileSystem != TVCNativeFileSystem::automatic)) {
        throw PlatformError::posix(EINVAL);
    }
    // Lives in the coroutine frame, so it spans the awaited creation and ends on return as well as
    // on an exception.
    StorageOperationScope operation;

    uint64_t size = sizeInBytes;
    if (size != 0) {
        // A request for 5242880 bytes becomes 10485760; one for 20971520 stays as it is.
        size = std::max(size, kSmallestContainer);
    } else if (system_.host->usesBlockDevice) {
        // Archives are refused while the host works through a block device. This comes before the
        // blocking work starts, so no file has been begun.
        throw MountError::archiveNeedsFileRoute(destination.lastPathComponent());
    }
    // Read here and passed on as a plain bool, so the work neither needs this object nor sees a
    // change of the setting halfway.
    const bool allowSMBWrites = smbWritesAllowed([this] { return *defaults_; });

    // The closure owns what it uses, including a share of control, whose raw pointer is passed
    // below. It is mutable because the password has to be changed in place.
    auto create = [destination, size, fileSystem, request = std::move(request), password = std::move(password), control,
                   allowSMBWrites, owners = neighbours_.creationOwners]() mutable {
        struct Wipe {
            std::string& text;
            ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
        } wipe{password};
        performStorageCreation(destination, size, fileSystem, request, password, control.get(), allowSMBWrites,
                               [&owners] { return owners->makeCreationOwner(); });
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(create));

    // Tests the requested size but prints the raised one: a request for 5242880 bytes is logged as
    // "10 MB TVC container". The division drops the remainder, so 15728639 bytes show as 14 MB.
    const std::string description =
        sizeInBytes == 0 ? std::string("TVA archive") : std::to_string(size / 1048576) + " MB TVC container";
    appendLog("created " + destination.path() + " (" + description + ")");
    if (system_.records) system_.records->noteRecent(destination);
    reloadRecentContainers();
}

QCoro::Task<> VolumeManager::applySMBWritePolicy(bool allowWrites) {
    // Built apart from the await: g++ 12 destroys the path held by a
    // temporary of the co_await expression twice.
    QCoro::Task<> applying = setSMBWritesAllowed(
        allowWrites, [file = defaults_->path()] { return UserDefaults(file); }, *this);
    co_await std::move(applying);
}

QCoro::Task<bool> VolumeManager::attachedAndModuleMounts() {
    // The images are listed first because the module scan takes them as input. An exception from
    // either step goes to the caller.
    std::vector<AttachedImage> images = co_await system_.host->attachedImages();
    co_return co_await system_.host->scanModuleMounts(std::move(images));
}

// A failed query and a listing without this extension both end as notRegistered; the failure only
// adds a log line. The signal is sent on each run, even if the status did not change.
QCoro::Task<> VolumeManager::refreshExtensionStatus() {
    std::optional<std::vector<InstalledFileSystemModule>> modules;
    try {
        modules = co_await neighbours_.fileSystem->installedFileSystemModules();
    } catch (const std::exception& error) {
        appendLog("FSKit query failed: " + describeError(error));
    }
    if (modules) {
        for (const InstalledFileSystemModule& module : *modules) {
            // The first module with this identifier decides, and later entries are not looked at.
            if (module.bundleIdentifier != kExtensionIdentifier) continue;
            extensionStatus_ = module.enabled ? ExtensionStatus::enabled() : ExtensionStatus::disabled();
            Q_EMIT extensionStatusChanged();
            co_return;
        }
    }
    // No registry of modules to ask besides the listing: nothing is run.
    extensionStatus_ = ExtensionStatus::notRegistered();
    Q_EMIT extensionStatusChanged();
    appendLog(std::string(localizedVolumeText("pluginkit: (not registered)")));
}

// Depends only on the status passed in. The English sentence is itself the lookup key, so changing
// its wording here also changes what the translations have to be filed under.
std::string VolumeManager::fileSystemExtensionStatusText(ExtensionStatus status) {
    std::string_view key;
    switch (status.kind) {
        case ExtensionStatus::Kind::unknown:
            key = "Checking the file system extension…";
            break;
        case ExtensionStatus::Kind::notRegistered:
            key =
                "The Tessarine File System extension is not registered. Move Tessarine Mount to the Applications "
                "folder and open it again.";
            break;
        case ExtensionStatus::Kind::enabled:
            key = "The Tessarine File System extension is enabled.";
            break;
        case ExtensionStatus::Kind::registered:
            // Registered but not elected falls through to the text for a switched-off extension,
            // since the user has to take the same step.
            if (status.elected) {
                key =
                    "The Tessarine File System extension is registered. If mounting fails, switch it on in System "
                    "Settings › General › Login Items & Extensions › File System Extensions.";
                break;
            }
            [[fallthrough]];
        case ExtensionStatus::Kind::disabled:
            key =
                "The Tessarine File System extension is switched off. Enable it in System Settings › General › Login "
                "Items & Extensions › File System Extensions.";
            break;
    }
    return std::string(localizedVolumeText(key));
}

}  // namespace tessarine
