#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_extension_maintenance.h"
#include "app/runtime/clock.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/fake_systemctl.h"
#include "tests/app/protection/scripted_status_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using protection_testing::FakeSystemctl;
using protection_testing::pumpUntil;
using protection_testing::readyStatus;
using MaintenanceState = StorageGuardExtensionMaintenance::SetupState;

constexpr const char* kObservingLine = "Guard permission not ready; observing registration without activation";
constexpr const char* kPermissionChangedLine = "Guard permission change detected; rechecking bundled version";
constexpr const char* kNotConfirmedLine = "Updated guard readiness is not confirmed after bounded checks";
constexpr const char* kRequestingLine = "No current guard registration; requesting activation from installed app";
constexpr const char* kEnableRun = "enable --now tessarine-guard.service";

// Status reads from a script: each read takes the next answer until the last,
// which then repeats; none is a failed read.
struct MaintenanceStatusScript {
    std::vector<std::optional<StorageGuardStatus>> answers;
    int reads = 0;
};

QCoro::Task<StorageGuardStatus> maintenanceStatusRead(std::shared_ptr<MaintenanceStatusScript> script) {
    ++script->reads;
    if (script->answers.empty()) throw StorageGuardClientFailure::unavailable;
    const std::optional<StorageGuardStatus> answer = script->answers.front();
    if (script->answers.size() > 1) script->answers.erase(script->answers.begin());
    if (!answer) throw StorageGuardClientFailure::timedOut;
    co_return *answer;
}

// Services whose status reads come from `script`.
struct ScriptedMaintenanceServices final : StorageGuardExtensionMaintenance::Services {
    explicit ScriptedMaintenanceServices(std::shared_ptr<MaintenanceStatusScript> script) : script(std::move(script)) {}
    QCoro::Task<StorageGuardStatus> status() override { return maintenanceStatusRead(script); }
    std::shared_ptr<MaintenanceStatusScript> script;
};

class ExtensionMaintenance : public ::testing::Test {
protected:
    void TearDown() override {
        maintenance.reset();
        EXPECT_TRUE(pumpUntil([&] { return clock->pendingSleeps() == 0; }));
    }

    // The fake's services, the application installed beside the service.
    std::unique_ptr<ScriptedMaintenanceServices> services(StorageGuardVersion bundled = {"1", "1.0"}) {
        auto services = std::make_unique<ScriptedMaintenanceServices>(statuses);
        services->serviceManager = ServiceManager(fake.configuration());
        services->clock = clock;
        services->bundled = std::move(bundled);
        services->applicationExecutable = fake.applicationBeside();
        return services;
    }
    std::shared_ptr<StorageGuardExtensionMaintenance> make(StorageGuardVersion bundled = {"1", "1.0"}) {
        maintenance = StorageGuardExtensionMaintenance::make(services(std::move(bundled)));
        return maintenance;
    }
    // One inspection, to its end: whether it asked for another one.
    std::optional<bool> inspectOnce() {
        std::optional<bool> again;
        maintenance->inspect([&again](bool value) { again = value; });
        EXPECT_TRUE(pumpUntil([&] { return again.has_value(); }));
        return again;
    }
    std::vector<std::string> lines() const { return log.messages(kGuardUpgradeCategory); }
    size_t count(const std::string& line) const {
        const auto written = lines();
        return size_t(std::count(written.begin(), written.end(), line));
    }

    FakeSystemctl fake;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MaintenanceStatusScript> statuses = std::make_shared<MaintenanceStatusScript>();
    UnifiedLogCapture log;
    std::shared_ptr<StorageGuardExtensionMaintenance> maintenance;
};

TEST_F(ExtensionMaintenance, StartsCheckingAndNeedsToRunBesideTheInstalledService) {
    make();
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::checking);

    auto elsewhere = services();
    elsewhere->applicationExecutable = "/opt/elsewhere/tessarine-mount";
    maintenance = StorageGuardExtensionMaintenance::make(std::move(elsewhere));
    EXPECT_EQ(inspectOnce(), false);
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::unavailable);
    EXPECT_TRUE(fake.runs().empty()) << "no system request";
    EXPECT_TRUE(lines().empty());

    make({"", "1.0"});
    EXPECT_EQ(inspectOnce(), false);
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::unavailable);
    EXPECT_EQ(lines(), std::vector<std::string>{"Bundled guard identity or version is unavailable"});
    EXPECT_TRUE(fake.runs().empty());

    // The launcher of a build tree names its service: the application is then
    // not beside it, and the service is inspected all the same.
    auto launched = services();
    launched->applicationExecutable = "/opt/elsewhere/tessarine-mount";
    launched->serviceNamedByLauncher = true;
    maintenance = StorageGuardExtensionMaintenance::make(std::move(launched));
    inspectOnce();
    EXPECT_FALSE(fake.runs().empty()) << "the service was looked up";
}

TEST_F(ExtensionMaintenance, AMissingUnitIsUnavailableAndNothingIsRequested) {
    fake.answer("not-found", "", "inactive", 0);
    make();
    EXPECT_EQ(inspectOnce(), false);
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::unavailable);
    EXPECT_EQ(lines(), std::vector<std::string>{"No current guard registration; the guard unit is not installed"});
    EXPECT_EQ(fake.runs().size(), 1u);
    EXPECT_EQ(statuses->reads, 0);
}

TEST_F(ExtensionMaintenance, AFailedLookupIsUnavailableWithItsDomainAndCode) {
    fake.exitWith(1);
    make();
    EXPECT_EQ(inspectOnce(), false);
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::unavailable);
    EXPECT_EQ(lines(), std::vector<std::string>{"Guard activation or lookup failed; domain=NSPOSIXErrorDomain code=" +
                                                std::to_string(EIO)});
}

TEST_F(ExtensionMaintenance, AnInstalledUnitNotEnabledAndRunningIsObservedEveryFiveSecondsAndLoggedOnce) {
    struct Row {
        const char* load;
        const char* file;
        const char* active;
    };
    const std::vector<Row> rows = {{"loaded", "disabled", "inactive"},
                                   {"loaded", "enabled", "inactive"},
                                   {"loaded", "disabled", "active"},
                                   {"masked", "masked", "inactive"},
                                   {"loaded", "enabled", "failed"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.load) + "/" + row.file + "/" + row.active);
        FakeSystemctl own;
        own.answer(row.load, row.file, row.active, 0);
        auto services = std::make_unique<ScriptedMaintenanceServices>(statuses);
        services->serviceManager = ServiceManager(own.configuration());
        services->clock = std::make_shared<ManualClock>();
        services->bundled = {"1", "1.0"};
        services->applicationExecutable = own.applicationBeside();
        auto observed = StorageGuardExtensionMaintenance::make(std::move(services));
        EXPECT_EQ(
            [&] {
                std::optional<bool> again;
                observed->inspect([&again](bool value) { again = value; });
                pumpUntil([&] { return again.has_value(); });
                return again;
            }(),
            true);
        EXPECT_EQ(observed->setupState(), MaintenanceState::needsApproval);
        const auto runs = own.runs();
        EXPECT_EQ(std::count(runs.begin(), runs.end(), kEnableRun), std::string(row.load) == "loaded" ? 1 : 0)
            << "systemd is asked to enable and start a unit that is not masked";
    }

    // Through the scheduler, the person at the polkit agent having declined
    // systemd's request: inspected again every 5 s, the line written once and
    // systemd asked once, until an administrator enables and starts the unit.
    UnifiedLogCapture scheduled;
    fake.answer("loaded", "disabled", "inactive", 0);
    fake.activationExitsWith(1);
    make();
    maintenance->requestRefresh();
    ASSERT_TRUE(pumpUntil([&] { return fake.runs().size() >= 4; }));
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::needsApproval);
    fake.answer("loaded", "enabled", "active", 0);
    ASSERT_TRUE(pumpUntil([&] { return maintenance->setupState() == MaintenanceState::enabled; }));
    const auto runs = fake.runs();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), kEnableRun), 1);
    EXPECT_EQ(runs.at(1), kEnableRun) << "asked at the first look";
    EXPECT_EQ(scheduled.messages(kGuardUpgradeCategory),
              (std::vector<std::string>{kRequestingLine, "Submitting bundled guard activation; firstInstall=true",
                                        "Guard activation request completed; result=1", kObservingLine,
                                        kPermissionChangedLine}));
    const auto& sleeps = clock->sleeps();
    EXPECT_GE(sleeps.size(), 2u);
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto sleep) { return sleep == 5s; }));
    EXPECT_EQ(clock->now(), 5s * int(sleeps.size()));
    EXPECT_EQ(clock->pendingSleeps(), 0u) << "enabled and current: nothing more is scheduled";
    EXPECT_EQ(statuses->reads, 0);
}

TEST_F(ExtensionMaintenance, AnActivationThatSystemdCompletesIsVerifiedAtOnce) {
    fake.answer("loaded", "disabled", "inactive", 0);
    fake.answerAfterActivation("loaded", "enabled", "active", 0);
    statuses->answers = {readyStatus(randomUuid())};
    make();
    EXPECT_EQ(inspectOnce(), false);
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::enabled);
    EXPECT_EQ(fake.runs().at(1), kEnableRun);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           kRequestingLine, "Submitting bundled guard activation; firstInstall=true",
                           "Guard activation request completed; result=0", "Updated guard version confirmed; build=1",
                           "Updated guard IPC and ES are ready; enabled=true readiness=working"}));
    EXPECT_EQ(statuses->reads, 1);
}

TEST_F(ExtensionMaintenance, AnEnabledUnitComparesItsVersionStringsWithTheApplications) {
    struct Row {
        const char* name;
        StorageGuardVersion installed;
        StorageGuardVersion bundled;
        MaintenanceState state;
    };
    const std::vector<Row> rows = {
        {"same strings", {"6", "1.3"}, {"6", "1.3"}, MaintenanceState::enabled},
        {"equal numbers, other strings", {"1.2.0", "1.2.0"}, {"1.2", "1.2"}, MaintenanceState::outdated},
        {"installed newer", {"7", "1.4"}, {"6", "1.3"}, MaintenanceState::outdated},
        {"higher build, lower marketing", {"5", "1.3"}, {"6", "1.2"}, MaintenanceState::outdated},
        {"application unparsable", {"1", "1"}, {"1.2.3.4.5", "1.a"}, MaintenanceState::outdated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UnifiedLogCapture rowLog;
        fake.version(storageGuardVersionLine(row.installed));
        make(row.bundled);
        EXPECT_EQ(inspectOnce(), false) << "nothing newer to wait for";
        EXPECT_EQ(maintenance->setupState(), row.state);
        EXPECT_TRUE(rowLog.messages(kGuardUpgradeCategory).empty());
    }
    EXPECT_EQ(statuses->reads, 0);
}

TEST_F(ExtensionMaintenance, ARunningBinaryThatIsNotTheInstalledOneNeedsARestart) {
    // This test program stands for a service started before its binary was replaced.
    // systemd is asked once to restart it; the person declines.
    fake.answer("loaded", "enabled", "active", ::getpid());
    fake.activationExitsWith(1);
    const Uuid old = randomUuid();
    statuses->answers = {readyStatus(old)};
    make();
    EXPECT_EQ(inspectOnce(), true) << "observed until the service restarts";
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::restartRequired);
    EXPECT_EQ(inspectOnce(), true);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Running guard is not the installed binary; restart required",
                                                 "Submitting bundled guard activation; firstInstall=false",
                                                 "Guard activation request completed; result=1"}));
    const auto runs = fake.runs();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "restart tessarine-guard.service"), 1);
    EXPECT_EQ(statuses->reads, 1) << "the instance that answered before the restart";

    // Restarted on the installed binary: the new instance is verified.
    Uuid fresh = randomUuid();
    statuses->answers = {readyStatus(old), readyStatus(fresh)};
    fake.answer("loaded", "enabled", "active", 0);
    EXPECT_EQ(inspectOnce(), false);
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::enabled);
    EXPECT_EQ(lines().back(), "Updated guard IPC and ES are ready; enabled=true readiness=working");
    EXPECT_EQ(statuses->reads, 3) << "the old instance's answer does not count";
    EXPECT_EQ(clock->sleeps(), std::vector<Clock::Duration>{1s});
}

class UpdateVerification : public ExtensionMaintenance {
protected:
    // An update candidate (installed build 1, the application's 2), then the
    // administrator's upgrade: the inspection after it verifies.
    void upgradeWith(std::vector<std::optional<StorageGuardStatus>> afterUpgrade) {
        fake.version("tessarine-guard 1.0 (build 1)");
        statuses->answers = {readyStatus(before)};
        statuses->reads = 0;
        const size_t start = lines().size();
        make({"2", "2.0"});
        ASSERT_EQ(inspectOnce(), true);
        EXPECT_EQ(maintenance->setupState(), MaintenanceState::outdated);
        EXPECT_EQ(lines().at(start), "Guard update candidate; installed=1 bundled=2");
        ASSERT_EQ(statuses->reads, 1);
        ASSERT_EQ(inspectOnce(), true) << "still waiting for the administrator";
        ASSERT_EQ(statuses->reads, 1) << "the instance is remembered once";

        fake.version("tessarine-guard 2.0 (build 2)");
        statuses->answers = std::move(afterUpgrade);
        statuses->reads = 0;
        ASSERT_EQ(inspectOnce(), false);
        EXPECT_EQ(maintenance->setupState(), MaintenanceState::enabled);
        EXPECT_EQ(lines().at(start + 1), "Updated guard version confirmed; build=2");
    }

    Uuid before = randomUuid();
};

TEST_F(UpdateVerification, AStatusNeverReadyIsReadExactlyTenTimesOneSecondApart) {
    StorageGuardStatus unsettled = readyStatus(randomUuid());
    unsettled.appliedEnabled = false;
    const std::vector<std::pair<const char*, std::optional<StorageGuardStatus>>> rows = {
        {"the old instance keeps answering", readyStatus(before)},
        {"every read fails", std::nullopt},
        {"desired and applied differ", unsettled},
    };
    for (const auto& [name, answer] : rows) {
        SCOPED_TRACE(name);
        clock = std::make_shared<ManualClock>();
        upgradeWith({answer});
        EXPECT_EQ(statuses->reads, 10);
        EXPECT_EQ(lines().back(), kNotConfirmedLine);
        const auto sleeps = clock->sleeps();
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), Clock::Duration(1s)), 9);
    }
}

TEST_F(UpdateVerification, TheNewInstanceEndsTheChecksWhenReadyOrWhenItLacksPrivileges) {
    StorageGuardStatus preparing = readyStatus(randomUuid());
    preparing.appliedEnabled = std::nullopt;
    upgradeWith({std::nullopt, readyStatus(before), preparing, readyStatus(preparing.instance)});
    EXPECT_EQ(statuses->reads, 4);
    EXPECT_EQ(lines().back(), "Updated guard IPC and ES are ready; enabled=true readiness=working");
    EXPECT_EQ(count(kNotConfirmedLine), 0u);
}

TEST_F(UpdateVerification, ANewInstanceWithoutPrivilegesEndsTheChecksAtOnce) {
    StorageGuardStatus unprivileged = readyStatus(randomUuid());
    unprivileged.readiness = StorageGuardReadiness::needsPrivileges;
    unprivileged.appliedEnabled = false;
    upgradeWith({unprivileged});
    EXPECT_EQ(statuses->reads, 1);
    EXPECT_EQ(lines().back(), "Updated guard needs Full Disk Access");
}

TEST_F(ExtensionMaintenance, AnUpgradeToAnotherVersionIsNotConfirmed) {
    fake.version("tessarine-guard 1.0 (build 1)");
    statuses->answers = {readyStatus(randomUuid())};
    make({"2", "2.0"});
    ASSERT_EQ(inspectOnce(), true);
    fake.version("tessarine-guard 3.0 (build 3)");
    EXPECT_EQ(inspectOnce(), false);
    EXPECT_EQ(maintenance->setupState(), MaintenanceState::outdated);
    EXPECT_EQ(lines().back(), "Guard replacement completed but the active version is not confirmed");
    EXPECT_EQ(statuses->reads, 1) << "no readiness reads";
}

TEST_F(ExtensionMaintenance, WithoutSystemdTheStatusAloneDecides) {
    fake.withoutSystemd();
    StorageGuardStatus unsettled = readyStatus(randomUuid());
    unsettled.desiredEnabled = std::nullopt;
    StorageGuardStatus disconnected = readyStatus(randomUuid());
    disconnected.backendConnected = false;
    struct Row {
        const char* name;
        std::optional<StorageGuardStatus> status;
        MaintenanceState state;
    };
    const std::vector<Row> rows = {
        {"ready", readyStatus(randomUuid()), MaintenanceState::enabled},
        {"no desired value", unsettled, MaintenanceState::unavailable},
        {"not connected", disconnected, MaintenanceState::unavailable},
        {"read fails", std::nullopt, MaintenanceState::unavailable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        statuses->answers = {row.status};
        statuses->reads = 0;
        make();
        EXPECT_EQ(inspectOnce(), false);
        EXPECT_EQ(maintenance->setupState(), row.state);
        EXPECT_EQ(statuses->reads, 1);
    }
    EXPECT_TRUE(fake.runs().empty()) << "systemctl is not asked";
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace tessarine
