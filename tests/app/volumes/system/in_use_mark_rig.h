#pragma once

// The in-use mark of a local mount through the volume manager: the live
// record and the real engine, the module host at TESSARINEFS_PATH below a
// mount root of the rig's own, protection doubles that grant every lease,
// and FAT containers with the password "pw". What the rig mounted is
// unmounted and its hosts waited for when it goes, also when a test fails.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_user_port.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/mount_watcher.h"
#include "app/volumes/volume_manager.h"
#include "engine/container/channels/file_channel.h"
#include "engine/container/storage/tv_container.h"
#include "platform/fskit/host.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/app/volumes/system/system_test_support.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_guard_operations.h"

namespace tessarine::testing {

inline std::string inUseMarkMountSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    for (const char* tool : {"mkfs.fat", "fusermount3"})
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

// Writes or clears a mark below the C interface, as another computer's
// Tessarine leaves it (the reader edition's interface writes none).
inline void plantInUseMark(const std::string& path, const std::optional<std::string>& mark) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    cFileChannel channel(fd, false, true, path.c_str());
    ASSERT_GE(setBusiedName(&channel, mark.value_or("").c_str(), -1), 0);
}

class InUseMarkRig {
    // The user answers the rig's decision about a marked container, noting
    // who holds it.
    class AnsweringUser final : public LiveUserPort {
    public:
        AnsweringUser(InUseMarkRig& rig, UserDefaults defaults) : LiveUserPort(std::move(defaults)), rig_(rig) {}

        Task<TVCBusyDecision> resolveBusyTVC(std::string, std::string holder) override {
            rig_.askedHolders.push_back(holder);
            co_return rig_.busyDecision;
        }

    private:
        InUseMarkRig& rig_;
    };

public:
    InUseMarkRig() : runtime_("/dev/shm/tessarine-mark-XXXXXX") {
        environment_.set("TESSARINE_FS_EXE", TESSARINEFS_PATH);
        root_ = work_.sub("root");
        environment_.set("TESSARINE_MOUNT_ROOT", root_.c_str());
        LiveSystemOptions options;
        options.recentContainersFile = work_.sub("recent.json");
        options.defaults.emplace(std::filesystem::path(work_.sub("defaults.json")));
        bindLiveMounts(options);
        auto guard = std::make_shared<tessarine::testing::ScriptedGuardOperations>();
        options.guard = guard;
        guard->reserve = [](std::string) -> QCoro::Task<std::optional<StorageGuardMountLease>> {
            StorageGuardMountLease lease;
            lease.instance = randomUuid();
            lease.lease = randomUuid();
            lease.readerProtected = true;
            co_return lease;
        };
        guard->activate = [](StorageGuardMountLease, std::string) -> QCoro::Task<void> { co_return; };
        guard->release = [](StorageGuardMountLease) -> QCoro::Task<void> { co_return; };
        options.user = std::make_shared<AnsweringUser>(*this, *options.defaults);
        VolumeManager::Environment environment;
        environment.defaults.emplace(std::filesystem::path(work_.sub("manager-defaults.json")));
        manager = std::make_unique<VolumeManager>(
            makeLiveVolumeManagerSystem(std::move(options)), [](const ImportantNotificationEvent&) {},
            std::move(environment));
    }
    ~InUseMarkRig() {
        manager.reset();
        std::ifstream table("/proc/self/mountinfo");
        const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
        for (const auto& [id, point] : followedMounts(text, tessarineMountsOf(::getuid(), root_))) {
            ::umount2(point.c_str(), MNT_DETACH);
            fskit::waitForHostExit(point, std::chrono::seconds(60));
        }
    }
    InUseMarkRig(const InUseMarkRig&) = delete;
    InUseMarkRig& operator=(const InUseMarkRig&) = delete;

    bool ready() const { return runtime_.ready() && !work_.path().empty(); }

    // An empty FAT volume in a container with the password "pw".
    std::unique_ptr<PlaintextContainer> container(const std::string& name) {
        const std::string path = work_.sub(name);
        uint64_t dataSize = 0;
        {
            PlaintextContainer sizing(path, kBytes, "pw",
                                      [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
            dataSize = sizing.dataSize();
        }
        const std::string image = work_.sub("plain.img");
        std::ofstream(image).close();
        if (::truncate(image.c_str(), off_t(dataSize)) != 0 || runProgram({"mkfs.fat", image}) != 0) return nullptr;
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        auto wrapped =
            std::make_unique<PlaintextContainer>(path, kBytes, "pw", [fd](uint64_t first, uint8_t* p, uint64_t n) {
                ASSERT_EQ(::pread(fd, p, n * 512, off_t(first * 512)), ssize_t(n * 512));
            });
        ::close(fd);
        ::unlink(image.c_str());
        return wrapped;
    }

    // The mounted volume, or the failure the mount threw.
    struct Outcome {
        std::optional<MountedVolume> volume;
        std::exception_ptr failure;
    };
    Outcome mount(const std::string& path, bool readOnly) {
        LocalMountRequest request;
        request.url = StorageURL::fileURL(path);
        request.path = path;
        request.password = "pw";
        request.readOnly = readOnly;
        request.reveal = false;
        Outcome outcome;
        try {
            outcome.volume = system_test::runTask(manager->mountLocalStorage(std::move(request)));
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    }
    void eject(const MountedVolume& volume) {
        system_test::runTask([&]() -> QCoro::Task<bool> {
            QCoro::Task<> ejecting = manager->eject(volume, false);
            co_await std::move(ejecting);
            co_return true;
        }());
    }

    std::unique_ptr<VolumeManager> manager;
    TVCBusyDecision busyDecision = TVCBusyDecision::cancel;
    std::vector<std::string> askedHolders;

private:
    static constexpr uint64_t kBytes = 24ull << 20;

    HostRuntime runtime_;
    system_test::Folder work_;
    std::string root_;
    ScopedEnvironment environment_;
};

// Whether the module host serves a volume at `point`.
inline bool isTessarineMount(const std::string& point) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + point + " ") != std::string::npos && line.find(" - fuse.tessarine ") != std::string::npos)
            return true;
    return false;
}

// The mark the container holds, read through the engine off the main thread.
inline std::optional<std::string> inUseMarkOf(const std::string& path) {
    std::optional<std::string> mark;
    offMainThread([&] { mark = StorageSession::busiedName(path); });
    return mark;
}

}  // namespace tessarine::testing
