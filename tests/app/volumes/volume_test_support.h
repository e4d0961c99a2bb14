#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/fake_system.h"

namespace tessarine::testing {

// A folder of its own, removed with everything in it.
class VolumeTestFolder {
public:
    explicit VolumeTestFolder(const char* base = "/tmp") {
        std::string pattern = std::string(base) + "/tessarine-volumes-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~VolumeTestFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    VolumeTestFolder(const VolumeTestFolder&) = delete;
    VolumeTestFolder& operator=(const VolumeTestFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Unmount news a test sends by hand; counts its observers.
class ManualUnmountEvents final : public VolumeUnmountEvents {
public:
    std::shared_ptr<void> observe(std::function<void(std::string)> handler) override {
        ++observers;
        handler_ = std::move(handler);
        return std::make_shared<int>(0);
    }
    void send(const std::string& path) {
        if (handler_) handler_(path);
    }
    int observers = 0;

private:
    std::function<void(std::string)> handler_;
};

// A manager over a FakeSystem, its clock, manual unmount news and defaults
// in a folder of the test's own.
struct FakeManager {
    FakeManager() { rebuild(); }

    // A new manager over the fake as it stands now (its constants included).
    void rebuild() {
        manager.reset();
        VolumeManager::Environment environment;
        environment.clock = &fake.clock;
        environment.unmountEvents = events;
        environment.neighbours = fake.neighbours();
        if (neighbourHooks) neighbourHooks(environment.neighbours);
        environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
        VolumeManager::System system = fake.system();
        if (ports) ports(system);
        manager = std::make_unique<VolumeManager>(
            std::move(system), [this](const ImportantNotificationEvent& event) { events_.push_back(event); },
            std::move(environment));
    }

    FakeSystem fake;
    // Puts fakes of the test's own in place of some of the fake's ports (then rebuild()).
    std::function<void(VolumeManager::System&)> ports;
    // Changes the fake's neighbour hooks (then rebuild()).
    std::function<void(VolumeManagerNeighbours&)> neighbourHooks;
    VolumeTestFolder folder;
    std::shared_ptr<ManualUnmountEvents> events = std::make_shared<ManualUnmountEvents>();
    std::vector<ImportantNotificationEvent> events_;
    std::unique_ptr<VolumeManager> manager;
};

// The host as a mount table: a mount enters the table when the host answers,
// an unmount takes it out, and the table answers whether a path is mounted.
struct FakeMountTable {
    explicit FakeMountTable(std::string mountPoint) {
        host.mountPathResource.setDefault([this, mountPoint](StorageURL, bool, std::vector<std::string>) {
            mounted.insert(mountPoint);
            return StorageURL::fileURL(mountPoint);
        });
        host.unmountAndEject.setDefault([this](StorageURL point) { mounted.erase(point.path()); });
        host.isMountPoint.setDefault([this](std::string path) { return mounted.contains(path); });
        host.removeEmptyDirectory.setDefaultValue(true);
    }
    FakeMountTable(const FakeMountTable&) = delete;
    FakeMountTable& operator=(const FakeMountTable&) = delete;

    FakeCallLog log;
    FakeMountHostPort host{log};
    std::set<std::string> mounted;
};

// The protection service as leases: what is active, and whether the mount
// point was in the table at each activation and release.
struct FakeLeases {
    explicit FakeLeases(const FakeMountTable& table) {
        protection.guardActivate.setDefault([this, &table](StorageGuardMountLease lease, std::string point) {
            activatedWhileMounted.push_back(table.mounted.contains(point));
            if (refuseActivation) throw PlatformError::posix(EPERM);
            active[lease.lease.text()] = point;
        });
        protection.guardRelease.setDefault([this, &table](StorageGuardMountLease lease) {
            const auto held = active.find(lease.lease.text());
            releasedWhileMounted.push_back(held != active.end() && table.mounted.contains(held->second));
            if (held != active.end()) active.erase(held);
        });
    }
    FakeLeases(const FakeLeases&) = delete;
    FakeLeases& operator=(const FakeLeases&) = delete;

    FakeCallLog log;
    FakeProtectionPort protection{log};
    bool refuseActivation = false;
    std::map<std::string, std::string> active;  // lease -> mount point
    std::vector<bool> activatedWhileMounted;
    std::vector<bool> releasedWhileMounted;
};

inline MountedVolume mountedVolume(const std::string& name, const std::string& containerPath,
                                   const std::string& mountPoint) {
    MountedVolume volume;
    volume.id = randomUuid();
    volume.name = name;
    volume.containerPath = containerPath;
    volume.mountPoint = mountPoint;
    return volume;
}

// Runs the event loop until `done` holds, or the pump's time ran out.
inline bool pumpUntil(const std::function<bool()>& done) { return pumpEventsUntil(done); }

// A protection lease on a node of `device`.
inline StorageGuardMountLease leaseOn(uint64_t device) {
    StorageGuardMountLease lease;
    lease.instance = randomUuid();
    lease.lease = randomUuid();
    lease.node.device = device;
    lease.node.inode = 12;
    return lease;
}

}  // namespace tessarine::testing
