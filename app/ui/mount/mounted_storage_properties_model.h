#pragma once

// The model of the properties window of one mounted storage: the fixed
// descriptions, the latest snapshot, refreshed every 4 seconds while the
// window is open, and the window's actions. Everything outside it goes
// through its hooks. Lives on the main actor.

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "app/runtime/localized_error.h"
#include "app/ui/mount/mounted_storage_properties.h"

namespace tessarine {

class Clock;
class VolumeManager;

class MountedStoragePropertiesError final : public ErrorOf<MountedStoragePropertiesError, LocalizedError> {
public:
    enum class Kind { sourceUnavailable };

    explicit MountedStoragePropertiesError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string errorDomain() const override { return "TessarineMount.MountedStoragePropertiesError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override { return "The source of this mounted storage is no longer available."; }
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

private:
    Kind kind_;
};

class MountedStoragePropertiesModel : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // Never fails; may run its work off the main actor.
        std::function<QCoro::Task<MountedStoragePropertiesSnapshot>(MountedVolume)> load;
        std::function<bool(const MountedVolume&)> isMounted;
        // Shows the storage file in the file manager; may fail.
        std::function<QCoro::Task<>(MountedVolume)> revealSource;
        std::function<void(const MountedVolume&)> revealVolume;
        // Never fails.
        std::function<QCoro::Task<>(MountedVolume)> forgetPassword;
        // Reports its failures to the user itself; never fails.
        std::function<QCoro::Task<>(MountedVolume)> eject;
    };

    // What the live hooks need besides the volume manager. The cloud and
    // sidebar operations belong to layers that hand them in.
    struct LiveServices {
        // Shows the storage file; the file manager's reveal.
        std::function<void(const std::string& path)> revealFile;
        // Opens a folder in the file manager.
        std::function<void(const std::string& path)> openFolder;
        // Selects a cloud item in the file manager; may fail.
        std::function<QCoro::Task<>(std::string itemIdentifier)> revealCloudItem;
        std::function<QCoro::Task<>(std::string itemIdentifier)> signalCloudContainer;
        std::function<void()> refreshSidebar;
        // The interface's eject flow for one volume.
        std::function<QCoro::Task<>(MountedVolume)> ejectInteractively;
    };
    // Holds the manager weakly: once it is gone the storage counts as no
    // longer mounted and ejecting does nothing.
    static Hooks liveHooks(VolumeManager& manager, LiveServices services);

    MountedStoragePropertiesModel(MountedVolume volume, Hooks hooks, Clock& clock, QObject* parent = nullptr);

    const MountedVolume& volume() const noexcept { return volume_; }
    const std::string& storageType() const noexcept { return description_.storageType; }
    bool isArchive() const noexcept { return description_.isArchive; }
    const std::string& sourceDescription() const noexcept { return description_.sourceDescription; }
    const MountedStoragePropertiesSnapshot& snapshot() const noexcept { return snapshot_; }
    bool isRefreshing() const noexcept { return isRefreshing_; }
    bool isEjecting() const noexcept { return isEjecting_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }

    // Called once the storage is found no longer mounted; the window's owner
    // closes the window.
    std::function<void()> onFinish;

    // Refreshes now and then 4 seconds after each refresh ended, until stopped.
    QCoro::Task<> monitor(std::stop_token stop);
    // One load; ignored while one runs.
    QCoro::Task<> refresh();
    QCoro::Task<> revealSource();
    void revealVolume();
    QCoro::Task<> forgetSavedPassword();
    // Ignored while an eject runs.
    QCoro::Task<> eject();

Q_SIGNALS:
    // Any of the published fields changed.
    void changed();

private:
    void finish();

    const MountedVolume volume_;
    const MountedStorageDescription description_;
    Hooks hooks_;
    Clock& clock_;
    MountedStoragePropertiesSnapshot snapshot_ = MountedStoragePropertiesSnapshot::empty();
    bool isRefreshing_ = false;
    bool isEjecting_ = false;
    std::optional<std::string> errorMessage_;
};

}  // namespace tessarine
