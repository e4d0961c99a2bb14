#pragma once

// The settings model over fakes: a scripted status and change, a scripted
// notice queue, logind's answers, a presenter that answers like a user, and
// the uptime read off a manual clock.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_settings_model.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/scripted_status_server.h"
#include "tests/support/manual_clock.h"

namespace tessarine::protection_testing {

inline constexpr uint64_t kBootUptime = 7'000'000'000'000;
inline constexpr uint64_t kSecond = 1'000'000'000;

class FakeNoticePresenter final : public StorageGuardNoticePresenter {
public:
    struct Begun {
        StorageFileOperationAction action;
        std::optional<StorageGuardDeniedSource> source;
        std::optional<StorageGuardDeniedSource> destination;
    };

    bool hasModalWindow() const override { return modal; }
    bool fileOperationsWorking() const override { return operationsWorking; }
    int presentWarning(const StorageGuardDenialNotice& notice) override {
        shown.push_back(notice);
        if (whilePresenting) whilePresenting();
        return warningResponse;
    }
    int presentProtectedStorageChoice(const std::optional<StorageGuardDeniedSource>& source) override {
        choiceSources.push_back(source);
        return choiceResponse;
    }
    void beginFileOperation(StorageFileOperationAction action, const std::optional<StorageGuardDeniedSource>& source,
                            const std::optional<StorageGuardDeniedSource>& destination) override {
        begun.push_back({action, source, destination});
    }
    void showSettingsWindow() override { ++settingsShown; }

    bool modal = false;
    bool operationsWorking = false;
    int warningResponse = kFirstButton;
    int choiceResponse = kFirstButton;
    std::function<void()> whilePresenting;
    std::vector<StorageGuardDenialNotice> shown;
    std::vector<std::optional<StorageGuardDeniedSource>> choiceSources;
    std::vector<Begun> begun;
    int settingsShown = 0;
};

// Every fake the model talks to, with counters.
struct FakeGuardWorld {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeNoticePresenter> presenter = std::make_shared<FakeNoticePresenter>();

    // Status reads: the next scripted answer (the last repeats); none fails.
    std::deque<std::optional<StorageGuardStatus>> statuses;
    int statusReads = 0;
    // The change: the status it answers, or the failure it throws.
    std::optional<StorageGuardClientFailure> changeFailure;
    std::optional<StorageGuardStatus> changeAnswer;
    std::vector<bool> changes;
    // Set while a change should stay pending until `releaseChange`.
    bool holdChange = false;
    bool releaseChange = false;
    // Notice fetches: the next scripted batch (the last repeats); none fails.
    std::deque<std::optional<StorageGuardNoticeBatch>> batches;
    int fetches = 0;
    std::vector<std::vector<Uuid>> acknowledged;
    bool acknowledgementFails = false;
    bool consoleActive = true;
    int consoleChecks = 0;
    // Observations: the next scripted one (the last repeats).
    std::deque<StorageGuardNoticeUIEnvironment::Observation> observations{
        StorageGuardNoticeUIEnvironment::Observation::clear};

    template <class T>
    static T next(std::deque<T>& script) {
        T value = script.front();
        if (script.size() > 1) script.pop_front();
        return value;
    }

    uint64_t uptime() const { return kBootUptime + uint64_t(clock->now().count()); }

    StorageGuardSettingsModel::Services services() {
        StorageGuardSettingsModel::Services services;
        services.status = [this]() -> QCoro::Task<StorageGuardStatus> {
            ++statusReads;
            auto status = next(statuses);
            if (!status) throw StorageGuardClientFailure::unavailable;
            co_return *status;
        };
        services.change = [this](bool enabled) -> QCoro::Task<StorageGuardStatus> {
            changes.push_back(enabled);
            while (holdChange && !releaseChange) co_await clock->sleep(std::chrono::milliseconds(100));
            if (changeFailure) throw *changeFailure;
            co_return *changeAnswer;
        };
        services.fetchNotices = [this]() -> QCoro::Task<StorageGuardNoticeBatch> {
            ++fetches;
            auto batch = next(batches);
            if (!batch) throw StorageGuardClientFailure::unavailable;
            co_return *batch;
        };
        services.acknowledgeNotices = [this](Uuid, std::vector<Uuid> ids) -> QCoro::Task<void> {
            acknowledged.push_back(ids);
            if (acknowledgementFails) throw StorageGuardClientFailure::invalidReply;
            co_return;
        };
        services.isConsoleSessionActive = [this]() -> QCoro::Task<bool> {
            ++consoleChecks;
            co_return consoleActive;
        };
        services.observeEnvironment = [this]() -> QCoro::Task<StorageGuardNoticeUIEnvironment::Observation> {
            co_return next(observations);
        };
        services.uptimeNanoseconds = [this] { return uptime(); };
        services.clock = clock;
        services.presenter = presenter;
        return services;
    }
};

// A status whose service offers the closed-storage rules.
inline StorageGuardStatus managedStatus(const Uuid& instance) {
    StorageGuardStatus status = readyStatus(instance);
    status.managedFileOperationsSupported = true;
    return status;
}

inline StorageGuardDeniedSource deniedSource(const std::string& path, uint64_t inode = 91) {
    return {path, StorageGuardNodeID{64769, inode, 1700000000, 250}};
}

inline StorageGuardDenialNotice denialNotice(StorageGuardDenialNotice::Reason reason, uint64_t expires,
                                             bool trashMove = false,
                                             std::optional<StorageGuardDeniedSource> source = std::nullopt) {
    return {randomUuid(), reason, std::move(source), trashMove, expires};
}

}  // namespace tessarine::protection_testing
