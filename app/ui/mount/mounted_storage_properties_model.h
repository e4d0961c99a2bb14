#pragma once

// The model of the properties window of one mounted storage: the fixed
// descriptions, the latest snapshot, refreshed every 4 seconds while the
// window is open, and the window's actions. Everything outside it goes
// through its hooks. Lives on the main actor.

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/runtime/localized_error.h"
#include "app/ui/mount/mounted_storage_properties.h"

namespace tessarine {

class Clock;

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
    // Everything outside the model; LiveMountedStoragePropertiesHooks on the
    // running system.
    class Hooks {
    public:
        virtual ~Hooks() = default;

        // Never fails; may run its work off the main actor.
        virtual QCoro::Task<MountedStoragePropertiesSnapshot> load(MountedVolume volume) = 0;
        virtual bool isMounted(const MountedVolume& volume) = 0;
        // Shows the storage file in the file manager; may fail.
        virtual QCoro::Task<> revealSource(MountedVolume volume) = 0;
        virtual void revealVolume(const MountedVolume& volume) = 0;
        // Never fails.
        virtual QCoro::Task<> forgetPassword(MountedVolume volume) = 0;
        // Reports its failures to the user itself; never fails.
        virtual QCoro::Task<> eject(MountedVolume volume) = 0;
    };

    // What the live hooks need besides the volume manager. The cloud and
    // sidebar operations belong to layers that hand them in; without them a
    // cloud storage's source cannot be shown and nothing is signalled.
    class LiveServices {
    public:
        virtual ~LiveServices() = default;

        // Shows the storage file; the file manager's reveal.
        virtual void revealFile(const std::string& path) = 0;
        // Opens a folder in the file manager.
        virtual void openFolder(const std::string& path) = 0;
        // Whether the cloud's two members below exist.
        virtual bool hasCloudItems() const { return false; }
        // Selects a cloud item in the file manager; may fail.
        virtual QCoro::Task<> revealCloudItem(std::string itemIdentifier);
        virtual QCoro::Task<> signalCloudContainer(std::string itemIdentifier);
        virtual void refreshSidebar() {}
        // The interface's eject flow for one volume.
        virtual QCoro::Task<> ejectInteractively(MountedVolume volume) = 0;
    };

    MountedStoragePropertiesModel(MountedVolume volume, std::unique_ptr<Hooks> hooks, Clock& clock,
                                  QObject* parent = nullptr);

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
    std::unique_ptr<Hooks> hooks_;
    Clock& clock_;
    MountedStoragePropertiesSnapshot snapshot_ = MountedStoragePropertiesSnapshot::empty();
    bool isRefreshing_ = false;
    bool isEjecting_ = false;
    std::optional<std::string> errorMessage_;
};

}  // namespace tessarine
