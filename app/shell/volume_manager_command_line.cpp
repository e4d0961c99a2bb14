/*
 * Adapts the shared volume manager to the CommandLineVolumes interface, so that command-line modes
 * can mount, recover, retire and eject without knowing the manager's own types. Requests are
 * converted on the way in, and results and errors are reduced to plain paths, flags and words on
 * the way out. The adapter keeps no state besides its reference to the manager. Ejecting a
 * command-line storage goes through the eject sequence first and tidies the mount folder
 * afterwards.
 */
#include "app/shell/volume_manager_command_line.h"

#include <filesystem>
#include <stdexcept>

#include "app/protection/storage_guard_client.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/native/native_route_texts.h"
#include "app/volumes/system/cli_storage_eject.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/live_native_lifecycle_owner.h"
#include "app/volumes/system/system_adapters.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/error.h"
#include "base/errors/platform_error.h"
#include "platform/files/module_mounts.h"

namespace tessarine {
namespace {

// Holds the manager by reference and does not own it, so the manager must outlive this object and
// any task still running from it.
class VolumeManagerCommandLineVolumes final : public CommandLineVolumes {
public:
    explicit VolumeManagerCommandLineVolumes(VolumeManager& manager) : manager_(manager) {}

    QCoro::Task<MountedVolume> mountLocalStorage(LocalMountRequest request) override {
        // Made before it is awaited: g++ 12 destroys the temporaries of a
        // co_await expression twice.
        auto mounting = manager_.mountLocalStorage(volumeManagerMountRequest(request));
        // The qualified name is the manager's result type; the unqualified one below is the
        // interface's, which receives the mount point alone.
        tessarine::MountedVolume mounted = co_await std::move(mounting);
        co_return MountedVolume{mounted.mountPoint};
    }

    std::string log() const override { return manager_.log().toStdString(); }

    // Volumes that stay busy do not make this task fail: each becomes one line in the manager's
    // log, which log() returns. A caller that wants to know about them has to read the log.
    QCoro::Task<> recoverNativeSessions() override {
        auto recovering = manager_.recoverNativeSessions();
        const std::vector<VolumeEjectFailure> failures = co_await std::move(recovering);
        for (const VolumeEjectFailure& failure : failures)
            manager_.appendLog("orphaned volume " + failure.volume.name + " remains busy: " + failure.reason);
    }

    QCoro::Task<bool> retireNativeMountByPath(std::string path) override {
        // The handler just stores the exception, and it is sorted out below. An error that carries
        // a POSIX code, say EBUSY, leaves as a runtime_error with the words for that code.
        std::exception_ptr failure;
        try {
            auto retiring = retireNativeMountByPathOf(manager_, std::move(path));
            co_return co_await std::move(retiring);
        } catch (...) {
            failure = std::current_exception();
        }
        // The reason in words, for the eject's "could not be ejected: ".
        if (const std::optional<int> code = posixCodeOf(failure))
            throw std::runtime_error(nativeEjectFailureReason(*code));
        // Without a POSIX code the original exception goes on with its type intact, so
        // localizedDescription can still tell the kinds of error apart.
        std::rethrow_exception(failure);
    }

    QCoro::Task<std::vector<AttachedImage>> attachedImages() override {
        co_return co_await manager_.system().host->attachedImages();
    }

    QCoro::Task<> runCLIStorageEject(std::string mountPoint, std::map<std::string, std::string> imageMap,
                                     std::function<bool(std::string_view mark)> isInUseMarkOfThisMachine) override {
        // The eject sequence takes mountPoint by move, so the folder step needs a copy made
        // beforehand.
        const std::string point = mountPoint;
        auto unmount = [host = manager_.system().host](StorageURL point) {
            return host->unmountAndEject(std::move(point));
        };
        // If the sequence throws, the rest of this method is skipped and the mount folder stays
        // where it is.
        co_await CLIStorageEject::run(std::move(mountPoint), std::move(imageMap), std::move(isInUseMarkOfThisMachine),
                                      std::move(unmount));
        // The host's folder in the mount root goes with its mount, as after
        // the application's own eject; folders elsewhere are not ours.
        auto removeFolder = [point] {
            // Both paths are normalized so that the comparison is textual and does not touch the
            // disk. With a root of /mnt/t, the point /mnt/t/Disk has the root as its parent and is
            // removed, while /mnt/t/a/Disk and /media/Disk are left. The point must come without a
            // trailing slash, since the parent of "/mnt/t/Disk/" is "/mnt/t/Disk".
            const auto root = std::filesystem::path(liveMountRoot()).lexically_normal();
            if (std::filesystem::path(point).lexically_normal().parent_path() == root) removeEmptyMountDirectory(point);
        };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(removeFolder));
    }

    // The qualification matters: a bare computerName() would call this method again without end.
    std::string computerName() override { return tessarine::computerName(); }

    // An unreadable table lists none, as an empty one.
    std::vector<MountEntry> fileSystemModuleMounts() override {
        std::optional<ModuleMounts> table = currentModuleMounts();
        return table ? std::move(table->mounts) : std::vector<MountEntry>();
    }

    std::string localizedDescription(std::exception_ptr error) const override {
        return volumeErrorDescription(std::move(error));
    }

private:
    VolumeManager& manager_;
};

}  // namespace

tessarine::LocalMountRequest volumeManagerMountRequest(const CommandLineVolumes::LocalMountRequest& request) {
    tessarine::LocalMountRequest local;
    local.url = StorageURL::fileURL(request.path);
    local.path = request.path;
    local.readOnly = request.readOnly;
    local.reveal = request.revealAfterMount;
    local.keyFiles = capabilitiesOf(request.keyFiles);
    // A request without a private key leaves the list empty, and one with a key gives a list of
    // one.
    if (request.privateKey) local.privateKeys.push_back(request.privateKey->capability);
    // A plain string assignment could keep a short password in the string's inline buffer, which a
    // move copies instead of handing over.
    assignOwned(local.password, request.password);
    return local;
}

// A null pointer gives an empty text and returns early, because rethrowing a null exception_ptr is
// undefined. The protection client's failure is thrown as a bare enum value, which the
// std::exception handler would not catch, so it has a handler of its own.
std::string volumeErrorDescription(std::exception_ptr error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        return typed.description();
    } catch (StorageGuardClientFailure failure) {
        return std::string("the storage protection service is ") +
               (failure == StorageGuardClientFailure::unavailable ? "unavailable" : caseName(failure));
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

std::unique_ptr<CommandLineVolumes> makeVolumeManagerCommandLineVolumes(VolumeManager& manager) {
    return std::make_unique<VolumeManagerCommandLineVolumes>(manager);
}

}  // namespace tessarine
