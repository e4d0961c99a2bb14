#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/volumes/volume_manager.h"
#include "platform/random/random_uuid.h"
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
        environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
        manager = std::make_unique<VolumeManager>(
            fake.system(), [this](const ImportantNotificationEvent& event) { events_.push_back(event); },
            std::move(environment));
    }

    FakeSystem fake;
    VolumeTestFolder folder;
    std::shared_ptr<ManualUnmountEvents> events = std::make_shared<ManualUnmountEvents>();
    std::vector<ImportantNotificationEvent> events_;
    std::unique_ptr<VolumeManager> manager;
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

// Runs the event loop until `done` holds, or a generous number of turns passed.
inline bool pumpUntil(const std::function<bool()>& done) {
    for (int turn = 0; turn < 200000 && !done(); ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

}  // namespace tessarine::testing
