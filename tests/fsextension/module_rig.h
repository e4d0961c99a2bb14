/*
 * Drives a TessarineFileSystem without a mount by giving it fakes for the registry, the engine and
 * the hand-over, and by turning its replies into results a test can compare. The rig's constructor
 * installs the callbacks, and probe, load, unload and check then go through the module and back.
 * The callbacks and the log observer capture the rig itself, so it must outlive the work they
 * serve; its mutex member also keeps it from being copied or moved.
 */
#pragma once

// The file-system module over the fake registry and a fake engine, with the
// tasks, hand-over volumes and log lines its tests look at.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "fsextension/tessarine_file_system.h"
#include "registry/storage_identity.h"
#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/volume_harness.h"

namespace fsextension_test {

using tessarine::fsextension::FileSystemServices;
using tessarine::fsextension::HandedOverLoad;
using tessarine::fsextension::HandedOverVolume;
using tessarine::fsextension::TessarineFileSystem;

class RecordingTask final : public Task {
public:
    void logMessage(const std::string& message) override { messages.push_back(message); }
    // Completions are appended and not overwritten, so a task completed twice shows up as two
    // entries in the rig's check.
    void didComplete(std::optional<FSError> error) override {
        std::lock_guard lock(mutex);
        completions.push_back(error);
        done.notify_all();
    }
    // The predicate also covers a completion that came before the wait. There is no time limit, so
    // a task that never completes blocks the test.
    std::optional<FSError> wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return !completions.empty(); });
        return completions[0];
    }
    std::vector<std::string> messages;
    std::vector<std::optional<FSError>> completions;
    std::mutex mutex;
    std::condition_variable done;
};

class FakeHandedOver final : public HandedOverVolume {
public:
    explicit FakeHandedOver(VolumeRef v) : volume_(std::move(v)) {}
    VolumeRef volume() override { return volume_; }
    void finish(Reply<> reply) override {
        // Counted before the reply, so a finish that is told to fail counts as well.
        ++finishes;
        if (finishFailure)
            reply.fail(*finishFailure);
        else
            reply();
    }
    int finishes = 0;
    std::optional<int> finishFailure;

private:
    VolumeRef volume_;
};

inline tessarine::Uuid identifierOfFile(const std::string& path) {
    std::vector<uint8_t> head(tessarine::kStorageHeadBytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    // Cutting the buffer to the bytes read keeps its zero fill out of the identifier. A file that
    // can't be opened or read gives an empty head.
    head.resize(got > 0 ? size_t(got) : 0);
    return tessarine::storageIdentifier(head);
}

// A file system over the fake registry, with its log lines.
struct ModuleRig {
    ModuleRig() {
        FileSystemServices services;
        services.registry = registry;
        // Whatever the request says, the engine answers with the rig's one session, which a test
        // can prepare beforehand and inspect later.
        services.engine = [this](const tessarine::fsextension::EngineOpenRequest&) {
            return std::static_pointer_cast<tessarine::fsextension::VolumeSession>(session);
        };
        services.handedOver = [this](const HandedOverLoad& load) -> std::shared_ptr<HandedOverVolume> {
            handedOverLoads.push_back(load.registration.requestID);
            // A new volume is made per load and `handedOver` keeps the latest, while
            // `handedOverLoads` keeps the request of each.
            handedOver = std::make_shared<FakeHandedOver>(std::make_shared<TessarineVolume>(
                tessarine::fsextension::PathSource{"/raw"}, "raw", FSUuid{}, true, std::nullopt, registry));
            return handedOver;
        };
        fs = std::make_shared<TessarineFileSystem>(std::move(services));
        TessarineFileSystemAccess::setLogObserver(*fs, [this](const std::string& line) {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        });
    }
    Result<ProbeResult> probe(ResourceRef r) {
        return answer<ProbeResult>([&](Reply<ProbeResult> reply) { fs->probeResource(r, reply); });
    }
    Result<VolumeRef> load(ResourceRef r, const TaskOptions& options = {}) {
        return answer<VolumeRef>([&](Reply<VolumeRef> reply) { fs->loadResource(r, options, reply); });
    }
    Result<void> unload(ResourceRef r = nullptr) {
        return answerVoid([&](Reply<> reply) { fs->unloadResource(r, {}, reply); });
    }
    std::pair<std::optional<FSError>, std::shared_ptr<RecordingTask>> check() {
        auto task = std::make_shared<RecordingTask>();
        auto progress = fs->startCheck(task, {});
        EXPECT_TRUE(progress.ok());
        auto result = task->wait();
        // Draining between the first completion and the count gives a surplus completion the
        // chance to be recorded.
        TessarineFileSystemAccess::drain(*fs);
        EXPECT_EQ(task->completions.size(), 1u);
        // Progress ends at 0 units after an error and at 1 after success.
        EXPECT_EQ(progress.value()->completedUnitCount(), result ? 0 : 1);
        return {result, task};
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(linesMutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    std::shared_ptr<FakeRegistryPort> registry = std::make_shared<FakeRegistryPort>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<FakeHandedOver> handedOver;
    std::vector<tessarine::Uuid> handedOverLoads;
    std::shared_ptr<TessarineFileSystem> fs;
    std::mutex linesMutex;
    std::vector<std::string> lines;
};

}  // namespace fsextension_test
