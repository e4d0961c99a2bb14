/*
 * Scripts the outside world so that a mount succeeds by default, and leaves each test to change
 * only the step it is about. The PromptFixture constructor fills the fake's answers, hooks up a
 * native open and close, and then builds the manager from them. makeLocal and makeCloud create
 * models on that manager which report back through the fixture's counters and lists. Those
 * callbacks hold the fixture's address, so it has to stay in place and outlive its models.
 */
#pragma once

// A mount prompt over a real VolumeManager whose system is a FakeSystem
// scripted to mount a storage file, and recording stand-ins for the
// workspace and the file panels.

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/next_turn.h"
#include "app/ui/mount/mount_prompt_model.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/local_mount_test_support.h"
#include "tests/support/scripted_file_panels.h"

namespace tessarine::testing {

// The folders the prompt asked the desktop to open, and the files to show.
class RecordingWorkspace final : public Workspace {
public:
    void openFolder(const std::string& path) override { opened.push_back(path); }
    void revealFiles(const std::vector<std::string>& paths) override { revealed.push_back(paths); }
    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> revealed;
};

// What a native open does in these tests: it offers cancellation, waits until
// the test lets it go on, then mounts.
struct NativeOpenGate {
    bool open = false;
    // Counted on entry, so 1 means that a mount has arrived at the gate, not that it has passed.
    int opens = 0;
};

struct PromptFixture {
    explicit PromptFixture(std::string path = "/srv/storages/Team Files.tvc") : path(std::move(path)) {
        FakeSystem& f = fake;
        // Defaults can be replaced after construction: a test that later sets isSMBSource to true
        // sees the new answer at the next check.
        f.sourceAccess.setDefault([](StorageURL url, bool readOnly) { return fakeSource(url, readOnly); });
        f.probe.setDefaultValue(StorageSession::ProbeResult{0});
        f.isSMBSource.setDefaultValue(false);
        f.allowSMBWrites.setDefaultValue(false);
        f.identifier.setDefaultValue(identifier);
        f.guardReserve.setDefault([](std::string) { return std::optional<StorageGuardMountLease>(testLease()); });
        f.normalizeBusyMark.setDefault([](std::string, std::string mark) { return mark; });
        f.securityScopedAccess.setDefault([](StorageURL url, bool) {
            return std::make_shared<SecurityScopedURLAccess>(SecurityScopedURLAccess{url});
        });
        // The mount point is built from the file's stem, so "/srv/storages/Team Files.tvc" becomes
        // "/media/u/Team Files".
        f.mountPathResource.setDefault([](StorageURL url, bool, std::vector<std::string>) {
            return StorageURL::fileURL("/media/u/" + std::filesystem::path(url.path()).stem().string());
        });
        f.removeEmptyDirectory.setDefaultValue(true);

        VolumeManager::Environment environment;
        environment.clock = &f.clock;
        // The lambda only forwards. nativeOpen is the coroutine and keeps the fixture pointer in
        // its own frame, so the wait at the gate does not depend on the lambda's captures.
        f.nativeSessions.openNativeSession =
            [this](VolumeManager& manager, LocalMountAttempt& attempt) -> QCoro::Task<std::optional<MountedVolume>> {
            return nativeOpen(manager, attempt);
        };
        f.nativeSessions.performNativeClose = [this](VolumeManager& manager, bool force, MountedVolume volume,
                                                     Uuid) -> QCoro::Task<void> {
            nativeCloses.push_back(force);
            manager.removeVolume(volume);
            co_return;
        };
        environment.neighbours = f.neighbours();
        // Settings live in the fixture's temporary folder, which keeps tests apart from each other
        // and from the settings of the person running them.
        environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
        manager = std::make_unique<VolumeManager>(
            f.system(), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }

    // Both references are used again after the waits, so the manager and the attempt must live
    // until the open has completed. Cancellation is offered exactly while the gate is closed, and
    // the volume is registered with the manager before it is returned.
    QCoro::Task<std::optional<MountedVolume>> nativeOpen(VolumeManager& manager, LocalMountAttempt& attempt) {
        ++gate.opens;
        attempt.request.nativeCancellationAvailabilityChanged(true);
        while (!gate.open) co_await nextTurn();
        attempt.request.nativeCancellationAvailabilityChanged(false);
        MountedVolume volume = mountedVolume(attempt.displayName, attempt.containerPath, "/media/u/inner");
        volume.nativeSessionID = randomUuid();
        manager.appendVolume(volume);
        co_return volume;
    }

    std::unique_ptr<MountPromptModel> makeLocal(std::optional<std::string> note = std::nullopt) {
        auto model = std::make_unique<MountPromptModel>(path, std::move(note), *manager, notifier(), services());
        model->onFinish = [this] { ++finishes; };
        return model;
    }
    std::unique_ptr<MountPromptModel> makeCloud(CloudObjectLocator locator) {
        auto model = std::make_unique<MountPromptModel>(std::move(locator), std::nullopt, std::nullopt, *manager,
                                                        notifier(), services());
        model->onFinish = [this] { ++finishes; };
        return model;
    }
    // The fixture keeps its own share of both objects, so a test can queue panel answers or read
    // the opened folders after the model has been made.
    MountPromptModel::Services services() {
        MountPromptModel::Services s;
        s.workspace = workspace;
        s.panels = panels;
        return s;
    }
    MountPromptModel::NotifyImportantEvent notifier() {
        return [this](const ImportantNotificationEvent& event) { events.push_back(event.title); };
    }

    // The check as the view starts it, then the mount until it ends.
    static void check(MountPromptModel& model) { QCoro::waitFor(model.checkSourceAccess()); }
    // True says only that mounting is over, whether by success, by an error or because mount()
    // refused to start; callers still have to look at the model or at the volumes.
    static bool mountAndWait(MountPromptModel& model) {
        model.mount();
        return pumpUntil([&] { return !model.isMounting(); });
    }

    std::string path;
    FakeSystem fake;
    VolumeTestFolder folder;
    const Uuid identifier = randomUuid();
    // Declared after fake and folder and so destroyed before them, which matters because the
    // manager holds the address of the fake's clock and a settings path inside the folder.
    std::unique_ptr<VolumeManager> manager;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<ScriptedFilePanels> panels = std::make_shared<ScriptedFilePanels>();
    std::vector<std::string> events;
    std::vector<bool> nativeCloses;
    NativeOpenGate gate;
    int finishes = 0;
};

}  // namespace tessarine::testing
