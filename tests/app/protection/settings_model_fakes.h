/*
 * Stands in for what the storage guard settings model talks to, so that a test can script the
 * answers and count the calls. A test fills a FakeGuardWorld, hands the model the object made by
 * services(), and drives the model; the calls come back to the world, which picks the next
 * scripted answer and records what was asked. The services hold a reference to the world, so the
 * world has to outlive the model. Clock and presenter are shared pointers used by both sides, so
 * advancing the clock also moves the uptime the model reads.
 */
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

// Nanoseconds, that is 7000 s: the uptime starts from a large value, so a test can also name
// moments before the start without wrapping below zero.
inline constexpr uint64_t kBootUptime = 7'000'000'000'000;
inline constexpr uint64_t kSecond = 1'000'000'000;

// Answers at once from its fields and keeps the arguments of the calls, so a test can check what
// was presented and in what order.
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
        // Runs after the notice is recorded and before the answer is given, so a test can change
        // the world while the warning counts as open.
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
    // Has to be set before a change that is meant to succeed, because change() dereferences it
    // without a check.
    std::optional<StorageGuardStatus> changeAnswer;
    std::vector<bool> changes;
    // Set while a change should stay pending until `releaseChange`.
    bool holdChange = false;
    // Stays set once set, so later changes pass straight through even with `holdChange` still
    // true.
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
        // The script must not be empty, since front() on an empty deque is undefined. The last
        // entry is kept: a script of A, B answers A, B, B and so on.
        T value = script.front();
        if (script.size() > 1) script.pop_front();
        return value;
    }

    // Follows the world's clock, so it stands still until the clock moves.
    uint64_t uptime() const { return kBootUptime + uint64_t(clock->now().count()); }

    // The model's services over this world.
    std::unique_ptr<StorageGuardSettingsModel::Services> services();
};

class FakeGuardWorldServices final : public StorageGuardSettingsModel::Services {
public:
    // Fills the base's own clock and presenter with the world's, so the model and the test act on
    // the same objects.
    explicit FakeGuardWorldServices(FakeGuardWorld& world) : w_(world) {
        clock = world.clock;
        presenter = world.presenter;
    }
    QCoro::Task<StorageGuardStatus> status() override {
        // Counted before the answer is looked at, so a failed read counts too.
        ++w_.statusReads;
        auto status = FakeGuardWorld::next(w_.statuses);
        if (!status) throw StorageGuardClientFailure::unavailable;
        co_return *status;
    }
    QCoro::Task<StorageGuardStatus> change(bool enabled) override {
        // Recorded before the wait below, so a test can tell that a change has arrived while it is
        // still pending.
        w_.changes.push_back(enabled);
        while (w_.holdChange && !w_.releaseChange) co_await w_.clock->sleep(std::chrono::milliseconds(100));
        // Looked at after the hold and ahead of the answer: a failure left set makes later changes
        // fail as well, until the test resets it.
        if (w_.changeFailure) throw *w_.changeFailure;
        co_return *w_.changeAnswer;
    }
    QCoro::Task<StorageGuardNoticeBatch> fetchNotices() override {
        ++w_.fetches;
        auto batch = FakeGuardWorld::next(w_.batches);
        if (!batch) throw StorageGuardClientFailure::unavailable;
        co_return *batch;
    }
    QCoro::Task<void> acknowledgeNotices(Uuid, std::vector<Uuid> ids) override {
        // Kept even when the acknowledgement then fails, so a test can count attempts. The first
        // argument is not recorded.
        w_.acknowledged.push_back(ids);
        if (w_.acknowledgementFails) throw StorageGuardClientFailure::invalidReply;
        co_return;
    }
    QCoro::Task<bool> isConsoleSessionActive() override {
        ++w_.consoleChecks;
        co_return w_.consoleActive;
    }
    QCoro::Task<StorageGuardNoticeUIEnvironment::Observation> observeEnvironment() override {
        co_return FakeGuardWorld::next(w_.observations);
    }
    uint64_t uptimeNanoseconds() override { return w_.uptime(); }

private:
    FakeGuardWorld& w_;
};

// Defined down here because make_unique needs the complete FakeGuardWorldServices type.
inline std::unique_ptr<StorageGuardSettingsModel::Services> FakeGuardWorld::services() {
    return std::make_unique<FakeGuardWorldServices>(*this);
}

// A status whose service offers the closed-storage rules.
inline StorageGuardStatus managedStatus(const Uuid& instance) {
    StorageGuardStatus status = readyStatus(instance);
    status.managedFileOperationsSupported = true;
    return status;
}

inline StorageGuardDeniedSource deniedSource(const std::string& path, uint64_t inode = 91) {
    // Apart from the inode the node ID is fixed, so two paths given the default inode 91 carry
    // equal IDs. Pass another inode when they must be different files.
    return {path, StorageGuardNodeID{64769, inode, 1700000000, 250}};
}

inline StorageGuardDenialNotice denialNotice(StorageGuardDenialNotice::Reason reason, uint64_t expires,
                                             bool trashMove = false,
                                             std::optional<StorageGuardDeniedSource> source = std::nullopt) {
    // The ID is random, so two notices made from equal arguments are still distinct.
    return {randomUuid(), reason, std::move(source), trashMove, expires};
}

}  // namespace tessarine::protection_testing
