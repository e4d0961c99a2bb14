#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/volumes/volume_types.h"
#include "findersync/volume_sidebar_snapshot.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

class VolumeManager;

// Keeps the sidebar's snapshot in step with the mounted storages. Lives on
// the main thread; the storages are built on a blocking-work thread and
// written, in the order of publication, on a queue of its own. When
// publications overlap, only the newest one writes.
class VolumeSidebarStatePublisher : public QObject {
    Q_OBJECT
public:
    // The identity a volume's saved password is kept under.
    using PasswordIdentity = std::function<Uuid(const MountedVolume&)>;
    // Whether a saved password of that identity is stored (blocking).
    using HasSavedPassword = std::function<bool(const Uuid&)>;

    explicit VolumeSidebarStatePublisher(PasswordIdentity identity, HasSavedPassword hasSavedPassword,
                                         QObject* parent = nullptr);

    // The process's publisher, made at first use with that manager's password
    // identities and the saved-password store.
    static VolumeSidebarStatePublisher& shared(VolumeManager& manager);

    // Never fails: a snapshot that cannot be written is dropped and the stored one stays.
    QCoro::Task<> publish(std::vector<MountedVolume> volumes);

    // Every volume but a native container whose inner volumes are not listed yet.
    std::vector<VolumeSidebarSnapshot::Storage> makeSidebarStorages(const std::vector<MountedVolume>& volumes) const;
    VolumeSidebarSnapshot::Storage makeSidebarStorage(const MountedVolume& volume) const;

    const std::optional<Uuid>& authorizationToken() const noexcept { return authorizationToken_; }
    int64_t generation() const noexcept { return generation_; }

private:
    PasswordIdentity identity_;
    HasSavedPassword hasSavedPassword_;
    std::optional<Uuid> authorizationToken_;
    int64_t generation_ = 0;
    std::shared_ptr<SerialQueue> writes_;
};

// The main thread's entries: publish the given list, or the manager's current one.
QCoro::Task<> publishVolumeSidebarState(VolumeManager& manager, std::vector<MountedVolume> volumes);
void refreshVolumeSidebarState(VolumeManager& manager);

}  // namespace tessarine
