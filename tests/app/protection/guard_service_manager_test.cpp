/*
 * Checks how the service manager turns systemctl's answers into a unit record, a version or an
 * error, using a fake program in place of the real one. Each test sets the fake's answer first and
 * then asks a manager built from the fake's configuration, so the order of those calls matters.
 * Failures are compared as POSIX codes through one helper. The last test needs no systemctl
 * answer: it compares a live process with a binary on disk, using the test program itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "app/protection/guard_service_manager.h"
#include "base/errors/platform_error.h"
#include "tests/app/protection/fake_systemctl.h"

namespace tessarine {
namespace {

using protection_testing::FakeSystemctl;

// The POSIX code a call fails with, or 0 when it does not fail.
template <class Call>
int serviceFailureCode(Call call) {
    try {
        call();
    } catch (const PlatformError& error) {
        // A wrong domain is reported but the code is still returned, so the caller's comparison
        // runs too. An exception of another type passes through and fails the test.
        EXPECT_EQ(error.errorDomain(), kPOSIXErrorDomain);
        return error.errorCode();
    }
    return 0;
}

TEST(GuardServiceManager, ShowsTheUnitWithTheFourPropertiesAsked) {
    FakeSystemctl fake;
    fake.answer("loaded", "enabled", "active", 4242);
    const ServiceManager manager(fake.configuration());
    const GuardServiceUnit unit = manager.showUnit();
    EXPECT_EQ(unit.loadState, "loaded");
    EXPECT_EQ(unit.unitFileState, "enabled");
    EXPECT_EQ(unit.activeState, "active");
    EXPECT_EQ(unit.mainPID, 4242);
    // One run has to fetch all four properties; a separate run for each would fail here.
    EXPECT_EQ(fake.runs(),
              std::vector<std::string>{"show tessarine-guard.service -p LoadState,UnitFileState,ActiveState,MainPID"});

    // What systemctl prints for a unit that does not exist.
    fake.answer("not-found", "", "inactive", 0);
    const GuardServiceUnit missing = manager.showUnit();
    EXPECT_FALSE(missing.installed());
    EXPECT_EQ(missing.unitFileState, "");
}

TEST(GuardServiceManager, AnAnswerWithoutItsPropertiesOrAFailedRunIsAnError) {
    struct Row {
        const char* name;
        std::string text;
        int exit;
        int code;
    };
    // Failed runs and unusable text end alike in EIO. "12x" is refused whole, not read as 12, and
    // a negative process number is no better than a missing one.
    const std::vector<Row> rows = {
        {"exit status 1", "Failed to connect to bus: No such file or directory", 1, EIO},
        {"no MainPID", "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", 0, EIO},
        {"MainPID not a number", "MainPID=12x\nLoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", 0, EIO},
        {"MainPID negative", "MainPID=-3\nLoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", 0, EIO},
        {"empty", "", 0, EIO},
    };
    FakeSystemctl fake;
    const ServiceManager manager(fake.configuration());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.answerText(row.text);
        fake.exitWith(row.exit);
        EXPECT_EQ(serviceFailureCode([&] { manager.showUnit(); }), row.code);
    }

    auto absent = fake.configuration();
    // A program that cannot be started gives ENOEXEC, distinct from the EIO of one that ran and
    // answered badly.
    absent.systemctl += ".absent";
    EXPECT_EQ(serviceFailureCode([&] { ServiceManager(absent).showUnit(); }), ENOEXEC);

    fake.exitWith(0);
    fake.delay(30);
    auto slow = fake.configuration();
    // Far shorter than the fake's delay, so the manager has to give up by itself.
    slow.timeout = std::chrono::duration<double>(0.2);
    EXPECT_EQ(serviceFailureCode([&] { ServiceManager(slow).showUnit(); }), ETIMEDOUT);
}

TEST(GuardServiceManager, OnlyALoadedEnabledRunningUnitIsUsable) {
    struct Row {
        GuardServiceUnit unit;
        bool installed;
        bool usable;
    };
    // Usable needs both an enabled and a running state; "enabled-runtime" and "reloading" count as
    // such, "static" and "activating" do not. A masked unit still counts as installed, while
    // "not-found" and an empty load state do not.
    const std::vector<Row> rows = {
        {{"loaded", "enabled", "active", 7}, true, true},
        {{"loaded", "enabled-runtime", "reloading", 7}, true, true},
        {{"loaded", "enabled", "inactive", 0}, true, false},
        {{"loaded", "enabled", "activating", 0}, true, false},
        {{"loaded", "enabled", "failed", 0}, true, false},
        {{"loaded", "disabled", "active", 7}, true, false},
        {{"loaded", "static", "active", 7}, true, false},
        {{"masked", "masked", "inactive", 0}, true, false},
        {{"not-found", "", "inactive", 0}, false, false},
        {{"", "", "", 0}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.unit.loadState + "/" + row.unit.unitFileState + "/" + row.unit.activeState);
        EXPECT_EQ(row.unit.installed(), row.installed);
        EXPECT_EQ(row.unit.enabledAndActive(), row.usable);
    }
}

TEST(GuardServiceManager, ReadsTheInstalledVersionAndTellsWhetherSystemdRuns) {
    FakeSystemctl fake;
    fake.version("tessarine-guard 1.3 (build 6)");
    const ServiceManager manager(fake.configuration());
    // The build comes first in the record and the version second, the reverse of the printed line.
    // Without a build the line is an error, not a half-filled version.
    EXPECT_EQ(manager.installedVersion(), (StorageGuardVersion{"6", "1.3"}));
    fake.version("tessarine-guard 1.3");
    EXPECT_EQ(serviceFailureCode([&] { manager.installedVersion(); }), EIO);

    EXPECT_TRUE(manager.running());
    fake.withoutSystemd();
    EXPECT_FALSE(manager.running());
}

TEST(GuardServiceManager, ARunningProcessIsComparedWithTheInstalledBinaryByIdentity) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    FakeSystemctl fake;
    auto configuration = fake.configuration();
    // The test's own program plays the installed service, so its own process number matches it.
    // With the fake's executable the same process is stale.
    configuration.guardExecutable = self;
    EXPECT_EQ(ServiceManager(configuration).runningBinary(::getpid()), RunningGuardBinary::installed);
    EXPECT_EQ(ServiceManager(fake.configuration()).runningBinary(::getpid()), RunningGuardBinary::stale);
    EXPECT_EQ(ServiceManager(configuration).runningBinary(0), RunningGuardBinary::unknown);
    // INT_MAX lies above the highest process number Linux hands out, so no process can have it.
    EXPECT_EQ(ServiceManager(configuration).runningBinary(INT_MAX), RunningGuardBinary::unknown) << "no such process";
    // With no installed binary to compare against, the answer is unknown and not stale.
    configuration.guardExecutable += ".absent";
    EXPECT_EQ(ServiceManager(configuration).runningBinary(::getpid()), RunningGuardBinary::unknown);
}

}  // namespace
}  // namespace tessarine
