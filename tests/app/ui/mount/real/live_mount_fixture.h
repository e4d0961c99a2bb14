#pragma once

// The live volume manager over a real protection service on a private socket
// and the real tessarinefs, with a FAT32 container made by tessarine-fixture
// from a tree the test writes. Whatever stays mounted below the service's
// mount root is detached when the fixture goes.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "platform/keychain/live_keychain_items.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

inline std::vector<std::string> tessarineMountsBelow(const std::string& root) {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        fields >> id >> parent >> device >> source >> point;
        if (point.rfind(root + "/", 0) == 0 && line.find(" - fuse.tessarine ") != std::string::npos)
            points.push_back(point);
    }
    return points;
}

inline bool pumpFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Why the fixture cannot run here, or empty.
inline std::string liveMountSkipReason() {
    if (::geteuid() != 0) return "the protection service runs as root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return {};
}

class LiveMountFixture {
public:
    // `configure` changes the live system's options before the manager is made.
    explicit LiveMountFixture(const std::function<void(LiveSystemOptions&)>& configure = {}) {
        variables_.set("TESSARINE_GUARD_SOCKET", guard.socket());
        variables_.set("TESSARINE_GUARD_EXE", std::string(TESSARINE_GUARD_BINARY));
        variables_.set("TESSARINE_FS_EXE", std::string(TESSARINEFS_PATH));
        variables_.set("TESSARINE_MOUNT_ROOT", guard.file("mnt"));
        variables_.set("XDG_RUNTIME_DIR", work.file("runtime"));
        variables_.set("TESSARINE_KEYCHAIN_DIR", nullptr);
        std::filesystem::create_directories(work.file("runtime"));
        std::filesystem::permissions(work.file("runtime"), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(guard.file("storages"));
        keychain_.emplace(std::make_shared<LiveKeychainItems>());

        LiveSystemOptions options;
        bindLiveMounts(options);
        options.guard = liveStorageGuardVolumeOperations();
        options.recentContainersFile = work.file("recent.json");
        options.defaults.emplace(std::filesystem::path(work.file("defaults.json")));
        if (configure) configure(options);
        VolumeManager::Environment environment;
        environment.defaults.emplace(std::filesystem::path(work.file("manager-defaults.json")));
        manager = std::make_unique<VolumeManager>(
            makeLiveVolumeManagerSystem(std::move(options)), [](const ImportantNotificationEvent&) {},
            std::move(environment));
        // No earlier process of this test left native sessions behind.
        manager->setNativeRecoveryInventoryValid(true);
    }
    ~LiveMountFixture() {
        manager.reset();
        for (const std::string& point : tessarineMountsBelow(guard.file("mnt"))) ::umount2(point.c_str(), MNT_DETACH);
    }
    LiveMountFixture(const LiveMountFixture&) = delete;
    LiveMountFixture& operator=(const LiveMountFixture&) = delete;

    // A FAT32 container of `tree` under the service's storages folder; empty
    // with the tool's output in `failure` when the tool fails.
    std::string makeFat32Container(const std::string& tree, const std::string& name, const std::string& password,
                                   std::string& failure) {
        const std::string storage = guard.file("storages/" + name);
        ScopedEnvironment environment("TVM_PASSWORD", password.c_str());
        std::string output;
        if (runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", "fat32", "--from", tree, storage}, &output) != 0) {
            failure = output;
            return {};
        }
        return storage;
    }

    std::vector<std::string> mountsBelowRoot() const { return tessarineMountsBelow(guard.file("mnt")); }

    // Mounts the storage read-only, unrevealed, through the live manager;
    // nothing with the error and the manager's log in `failure` when it fails.
    std::optional<MountedVolume> mountReadOnly(const std::string& storage, const std::string& password,
                                               std::string& failure) {
        LocalMountRequest request;
        request.url = StorageURL::fileURL(storage);
        request.path = storage;
        request.password = password;
        request.readOnly = true;
        request.reveal = false;
        std::optional<MountedVolume> volume;
        bool ended = false;
        auto mount = [&]() -> QCoro::Task<> {
            try {
                volume = co_await manager->mountLocalStorage(std::move(request));
            } catch (const std::exception& error) {
                failure = error.what();
            }
            ended = true;
        };
        auto mounting = mount();
        if (!pumpFor([&] { return ended; }, std::chrono::seconds(120))) failure = "the mount did not end";
        if (!volume) failure += "\n" + manager->log().toStdString();
        return volume;
    }

    // Ejects without force; the error's text, or empty.
    std::string eject(const MountedVolume& volume) {
        bool ejected = false;
        std::string failure;
        auto run = [&]() -> QCoro::Task<> {
            try {
                co_await manager->eject(volume, false);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            ejected = true;
        };
        auto running = run();
        if (!pumpFor([&] { return ejected; }, std::chrono::seconds(60))) return "the eject did not end";
        return failure;
    }

    guard_testing::RunningGuard guard;
    TemporaryFolder work;

private:
    ScopedEnvironment variables_;
    // Made once the variables name the private runtime directory.
    std::optional<ScopedKeychainValue> keychain_;

public:
    std::unique_ptr<VolumeManager> manager;
};

}  // namespace tessarine::testing
