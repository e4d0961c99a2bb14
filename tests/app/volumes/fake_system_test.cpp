/*
 * Checks the fake system that stands in for the manager's ports, on its own and bound to the real
 * engine. Answers are scripted on the fake's members, `system()` hands out the ports, and calls
 * made through them land in a log that the tests compare in order. Time is faked as well: a sleep
 * moves a manual clock. The engine test makes a real container first and then reaches it through
 * the same ports.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using testing::FakeCall;
using testing::FakeCallLog;
using testing::FakeSystem;

// Three calls meet two scripted answers, so "/a" gets `true`, "/b" the error and "/c" the default.
// Arguments are recorded as text, an empty optional as "none".
TEST(FakeSystemRecord, ScriptedAnswersComeFirstThenTheDefaultAndEveryCallIsRecorded) {
    FakeSystem fake;
    fake.isMountPoint.pushValue(true);
    fake.isMountPoint.pushError(std::runtime_error("scripted failure"));
    fake.isMountPoint.setDefaultValue(false);
    VolumeManager::System system = fake.system();

    auto calls = [&]() -> QCoro::Task<> {
        EXPECT_TRUE(co_await system.host->isMountPoint("/a"));
        try {
            co_await system.host->isMountPoint("/b");
            // Reached only if the call returned; without it a lost error would pass unnoticed.
            ADD_FAILURE() << "the scripted error did not come";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "scripted failure");
        }
        EXPECT_FALSE(co_await system.host->isMountPoint("/c"));
        co_await system.storageFile->setBusiedName("/s/x.tvc", std::nullopt);
        EXPECT_EQ(co_await system.storageFile->computerName(), "Test Computer");
    };
    QCoro::waitFor(calls());
    system.records->noteRecent(StorageURL::fileURL("/s/x.tvc"));

    EXPECT_EQ(fake.calls(), (std::vector<FakeCall>{{"isMountPoint", {"/a"}},
                                                   {"isMountPoint", {"/b"}},
                                                   {"isMountPoint", {"/c"}},
                                                   {"setBusiedName", {"/s/x.tvc", "none"}},
                                                   {"computerName", {}},
                                                   {"noteRecent", {"/s/x.tvc"}}}));
    // The constants and the optional members as the live record has them.
    EXPECT_FALSE(system.host->usesBlockDevice);
    EXPECT_TRUE(system.native->nativeTVCEnabled && system.native->nativeLifecycleOwnerEnabled);
    EXPECT_TRUE(system.host->scansOtherMounts() && system.storageFile->hasBusyTVCClaims() &&
                system.native->hasNativeNTFSInspection());
    // The flag is set before a new `system()` is asked for, and that new record is the one
    // checked.
    fake.withOptionalMembers = false;
    EXPECT_FALSE(fake.system().storageFile->hasBusyTVCClaims());
}

TEST(FakeSystemRecord, APortFakedOnItsOwnKeepsItsCallsApart) {
    FakeSystem fake;
    FakeCallLog hostLog;
    testing::FakeMountHostPort host(hostLog);
    host.isMountPoint.setDefaultValue(true);
    VolumeManager::System system = fake.system();
    // Only the host port is replaced. Its calls go to `hostLog`, while the storage file port still
    // writes to the log of `fake`, so each list below holds one call.
    system.host = host.hostPort();

    auto calls = [&]() -> QCoro::Task<> {
        EXPECT_TRUE(co_await system.host->isMountPoint("/a"));
        co_await system.storageFile->setBusiedName("/s/x.tvc", std::nullopt);
    };
    QCoro::waitFor(calls());
    EXPECT_EQ(hostLog.calls(), (std::vector<FakeCall>{{"isMountPoint", {"/a"}}}));
    EXPECT_EQ(fake.calls(), (std::vector<FakeCall>{{"setBusiedName", {"/s/x.tvc", "none"}}}));
}

TEST(FakeSystemRecord, SleepsRunOnTheManualClock) {
    FakeSystem fake;
    VolumeManager::System system = fake.system();
    // The wait ends at once in real time: five hours are added to the clock, which started at
    // zero, and recorded in seconds, 5 * 3600 = 18000.
    QCoro::waitFor(system.wait->sleep(std::chrono::hours(5)));
    EXPECT_EQ(fake.clock.now(), std::chrono::hours(5));
    EXPECT_EQ(fake.calls(), (std::vector<FakeCall>{{"sleep", {"18000s"}}}));
}

TEST(FakeSystemEngine, BoundMembersProbeAndVerifyARealContainer) {
    testing::VolumeTestFolder folder("/dev/shm");
    const std::string path = folder.path() + "/bound.tvc";
    std::string failure;
    // An exception that left the thread would end the whole test program, so its text is carried
    // out in `failure`, which is read only after the join.
    std::thread maker([&] {
        try {
            // 20u << 20 is 20971520 bytes, 20 MiB. The session is closed at once, before the
            // probes and password checks open the file.
            StorageSession::create(path, "pw", 20u << 20, nullptr, false, nullptr)->close();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    maker.join();
    ASSERT_EQ(failure, "");

    FakeSystem fake;
    fake.bindEngine();
    // A scripted answer still goes before the bound engine: the first probe gives -5, the second
    // reads the container.
    fake.probe.pushValue(StorageSession::ProbeResult{-5});
    VolumeManager::System system = fake.system();

    EXPECT_EQ(QCoro::waitFor(system.storageFile->probe(path)).code, -5);
    StorageSession::ProbeResult probed = QCoro::waitFor(system.storageFile->probe(path));
    EXPECT_TRUE(probed.isRecognized());
    EXPECT_FALSE(probed.isArchive());
    EXPECT_NO_THROW(QCoro::waitFor(system.storageFile->verifyPassword(path, "pw", true)));
    // QCoro::waitFor does not pass errors on: a coroutine of the test's own catches them.
    auto wrongPassword = [&]() -> QCoro::Task<std::string> {
        try {
            co_await system.storageFile->verifyPassword(path, "wrong", true);
        } catch (const StorageError& error) {
            co_return error.kind() == StorageError::Kind::invalidPassword ? "invalidPassword" : "other";
        }
        co_return "accepted";
    };
    EXPECT_EQ(QCoro::waitFor(wrongPassword()), "invalidPassword");
    EXPECT_EQ(QCoro::waitFor(system.storageFile->busiedName(path)), std::nullopt);
    EXPECT_EQ(fake.memberNames(),
              (std::vector<std::string>{"probe", "probe", "verifyPassword", "verifyPassword", "busiedName"}));
    // Index 3 is the second `verifyPassword`, after two probes and the accepted password.
    EXPECT_EQ(fake.calls()[3].arguments, (std::vector<std::string>{path, "wrong", "true"}));
}

}  // namespace
}  // namespace tessarine
