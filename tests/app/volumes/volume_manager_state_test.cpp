/*
 * Runs a VolumeManager on a fake system and checks the state it keeps: reserved mounts, the log,
 * lookups over the volume list, the start-up sequence and the wait before quitting. A test scripts
 * answers on the fake, calls the manager and then reads the recorded calls by name and count. Time
 * moves through the fake clock, by advance or by the sleeps the manager asks for, so a
 * thirty-second wait need not pass in real time. Work begun by start runs on the event loop, so
 * those tests pump or wait before they count calls.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/errors/platform_error.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::FakeManager;
using testing::FakeSystem;
using testing::mountedVolume;
using testing::pumpUntil;

std::string logText(const VolumeManager& manager) { return manager.log().toStdString(); }

// A mount in progress takes a place just like a finished one, so the limit holds for their sum: 3
// mounted and 1 mounting refuse the next, 2 and 1 still admit it.
TEST(VolumeManagerAdmission, FourMountedOrMountingIsTheLimitAndAKeyIsReservedOnce) {
    struct Case {
        int mounted;
        int mounting;
        bool room;
    };
    for (Case c : {Case{4, 0, false}, Case{3, 1, false}, Case{0, 4, false}, Case{3, 0, true}, Case{2, 1, true}}) {
        FakeManager fixture;
        VolumeManager& manager = *fixture.manager;
        for (int i = 0; i < c.mounted; ++i)
            manager.appendVolume(mountedVolume("v" + std::to_string(i), "/s/v" + std::to_string(i) + ".tvc",
                                               "/m/v" + std::to_string(i)));
        // The paths differ but the name is the same. A clash on the name would throw here, outside
        // the try, so this also shows that the path is the key.
        for (int i = 0; i < c.mounting; ++i) manager.beginMounting("/s/p" + std::to_string(i) + ".tvc", "p");
        SCOPED_TRACE(std::to_string(c.mounted) + " mounted, " + std::to_string(c.mounting) + " mounting");
        EXPECT_EQ(manager.canStartAnotherMount(), c.room);
        // An admission without room fails in the body, a refusal despite room fails in the
        // handler. A refused request must leave no reservation behind, or the path would go on
        // counting as a mount in progress.
        try {
            manager.beginMounting("/s/new.tvc", "new");
            EXPECT_TRUE(c.room);
            EXPECT_TRUE(manager.mounting().contains("/s/new.tvc"));
        } catch (const MountError& error) {
            EXPECT_FALSE(c.room);
            EXPECT_EQ(error, MountError::mountLimitReached(4));
            EXPECT_FALSE(manager.mounting().contains("/s/new.tvc"));
        }
    }

    FakeManager fixture;
    int changes = 0;
    QObject::connect(fixture.manager.get(), &VolumeManager::mountingChanged, [&] { ++changes; });
    fixture.manager->beginMounting("/s/a.tvc", "a");
    try {
        fixture.manager->beginMounting("/s/a.tvc", "a");
        ADD_FAILURE() << "a second reservation of one key was admitted";
    } catch (const MountError& error) {
        EXPECT_EQ(error, MountError::mountInProgress("a"));
        EXPECT_EQ(error.description(), "“a” is being mounted.");
    }
    fixture.manager->endMounting("/s/a.tvc");
    EXPECT_TRUE(fixture.manager->mounting().empty());
    // One change for the reservation and one for its end; the refused attempt announces nothing.
    EXPECT_EQ(changes, 2);
}

TEST(VolumeManagerLog, LinesAreSeparatedByOneLineFeedAndEchoedWithoutTheTime) {
    UnifiedLogCapture capture;
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    int changes = 0;
    QObject::connect(&manager, &VolumeManager::logChanged, [&] { ++changes; });

    manager.appendLog("first");
    // regex_match has to cover the whole text, so a line feed before the first entry or after the
    // last would fail the test.
    EXPECT_TRUE(std::regex_match(logText(manager), std::regex(R"(\[\d\d:\d\d:\d\d\] first)"))) << logText(manager);
    manager.appendLog("second");
    // A line feed inside a message stays part of one entry: its second line gets no time of its
    // own, and the entry counts as one change.
    manager.appendLog("two\nlines “quoted”");
    EXPECT_TRUE(std::regex_match(logText(manager),
                                 std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] first\n\\[\\d\\d:\\d\\d:\\d\\d\\] second\n"
                                            "\\[\\d\\d:\\d\\d:\\d\\d\\] two\nlines “quoted”")))
        << logText(manager);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first", "second", "two\nlines “quoted”"}));
}

TEST(VolumeManagerLookups, PathsCompareNormalisedAndInnerVolumesCount) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    MountedVolume plain = mountedVolume("c", "/a/b/c.tvc", "/media/u/c");
    MountedVolume native = mountedVolume("n", "/a/n.tvc", "/media/u/n");
    native.nativeSessionID = randomUuid();
    NativeTVCVolume inner;
    inner.device = "/dev/loop9p1";
    inner.filesystem = "ext4";
    inner.mountURL = StorageURL::fileURL("/media/u/n-inner");
    native.nativeVolumes.push_back(inner);
    MountedVolume cloud = mountedVolume("k", "Dropbox: k", "/media/u/k");
    cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::dropbox, "acct", "file-1", "k.tvc", 10};
    for (const MountedVolume& volume : {plain, native, cloud}) manager.appendVolume(volume);

    // Dot parts, doubled slashes and parent steps are resolved before comparing: /a/x/../b/c.tvc
    // becomes /a/b/c.tvc. Letter case is kept, so c.TVC finds nothing.
    EXPECT_EQ(manager.volumeForContainerPath("/a/./b//c.tvc"), plain);
    EXPECT_EQ(manager.volumeForContainerPath("/a/x/../b/c.tvc"), plain);
    EXPECT_EQ(manager.volumeForContainerPath("/a/b/c.TVC"), std::nullopt);
    // Mount points are compared as written, unlike container paths: the trailing slash in
    // /media/u/c/ is enough to miss. An inner mount point answers with the outer volume.
    EXPECT_EQ(manager.volumeMountedAt("/media/u/c"), plain);
    EXPECT_EQ(manager.volumeMountedAt("/media/u/n-inner"), native);
    EXPECT_EQ(manager.volumeMountedAt("/media/u/c/"), std::nullopt);
    // Only provider, account and file are compared.
    EXPECT_EQ(manager.volumeForCloudLocator({CloudProviderKind::dropbox, "acct", "file-1", "other name", 99}), cloud);
    EXPECT_EQ(manager.volumeForCloudLocator({CloudProviderKind::box, "acct", "file-1", "k.tvc", 10}), std::nullopt);

    manager.removeVolume(native);
    EXPECT_EQ(manager.volumeMountedAt("/media/u/n-inner"), std::nullopt);
}

TEST(VolumeManagerStart, SecondStartAddsNoObserverAndNoTimer) {
    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    manager.start(false);
    // If this second call were acted on, its true would show up as a removeOrphanedVolumes call.
    manager.start(true);
    EXPECT_EQ(fixture.events->observers, 1);
    EXPECT_TRUE(manager.hasPollTimer());
    // Only the status refresh ran: runStartupTasks was false the first time.
    ASSERT_TRUE(pumpUntil([&] { return fixture.fake.count("installedFileSystemModules") == 1; }));
    EXPECT_EQ(fixture.fake.count("removeOrphanedVolumes"), 0);
    EXPECT_EQ(fixture.fake.count("recentContainers"), 1);

    // One timer: each tick checks the one volume once.
    fixture.fake.isMountPoint.setDefaultValue(true);
    manager.appendVolume(mountedVolume("a", "/s/a.tvc", "/media/u/a"));
    // Each step waits for its check before the clock moves again, so two ticks give two checks; a
    // second timer would bring the count above 2.
    fixture.fake.clock.advance(3s);
    ASSERT_TRUE(pumpUntil([&] { return fixture.fake.count("isMountPoint") >= 1; }));
    fixture.fake.clock.advance(3s);
    ASSERT_TRUE(pumpUntil([&] { return fixture.fake.count("isMountPoint") >= 2; }));
    EXPECT_EQ(fixture.fake.count("isMountPoint"), 2);

    // One observer: the news reaches the handler once.
    fixture.events->send("/media/u/a");
    ASSERT_TRUE(
        pumpUntil([&] { return manager.volumes().empty() && fixture.fake.count("removeEmptyDirectory") == 1; }));
    EXPECT_NE(logText(manager).find("volume at /media/u/a was unmounted outside the app"), std::string::npos);
}

TEST(VolumeManagerStart, CleanupRunsItsStepsInOrderAndKeepsDomainsWhenAStepLeftSomethingBusy) {
    // The first two flags script the two legacy removals, the third the orphan step; keeps is true
    // when at least one of them left something behind.
    struct Case {
        bool namespacesRemoved;
        bool objectsRemoved;
        bool orphanBusy;
        bool keeps;
    };
    for (Case c : {Case{true, true, true, true}, Case{false, true, false, true}, Case{true, false, false, true},
                   Case{true, true, false, false}}) {
        ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
        FakeManager fixture;
        FakeSystem& fake = fixture.fake;
        // A mount table that cannot be read ends a legacy removal with false.
        for (const bool removed : {c.namespacesRemoved, c.objectsRemoved}) {
            // Queued answers are taken in call order, so the first flag decides the first
            // listModuleMounts call and the second flag the next. An empty table leaves nothing to
            // remove, which counts as success.
            if (removed)
                fake.listModuleMounts.pushValue(std::vector<ExistingFSKitMount>{});
            else
                fake.listModuleMounts.pushError(PlatformError::posix(EIO));
        }
        if (c.orphanBusy) {
            fake.orphanedVolumes.pushValue(
                std::vector<VolumeEjectFailure>{{mountedVolume("Old", "/s/old.tvc", "/media/u/Old"), "Resource busy"}});
        }
        fake.pruneCloudBootstrapCache.pushValue(2);
        fixture.manager->start(true);
        ASSERT_TRUE(pumpUntil([&] { return fake.count("installedFileSystemModules") == 1; }));

        std::vector<std::string> expected = {"recentContainers",
                                             "listModuleMounts",
                                             "listModuleMounts",
                                             "removeOrphanedVolumes",
                                             "pruneCloudBootstrapCacheLocked",
                                             "attachedImages",
                                             "purgeContainerRegistrations",
                                             "removeDetachedCloudMountDescriptors",
                                             "loadRestoreSnapshot",
                                             "installedFileSystemModules"};
        EXPECT_EQ(fake.memberNames(), expected);
        EXPECT_EQ(fake.calls()[4].arguments, std::vector<std::string>{"120"});

        const std::string log = logText(*fixture.manager);
        const std::string kept = "kept File Provider domains because a legacy or orphaned volume remains busy";
        // Comparing two booleans checks the line's absence as well: in the last case, with nothing
        // left busy, it must not appear.
        EXPECT_EQ(log.find(kept) != std::string::npos, c.keeps) << log;
        EXPECT_EQ(log.find("orphaned volume Old remains busy: Resource busy") != std::string::npos, c.orphanBusy);
        EXPECT_NE(log.find("removed 2 expired cloud bootstrap cache item(s)"), std::string::npos);
        // The clean-up's lines come before the status line of the restore start.
        EXPECT_LT(log.find("removed 2 expired"), log.find("tessarinefs module: (not registered)"));
    }
}

TEST(VolumeManagerStart, NoRestoreAndNoStatusQueryWhenQuittingBeganDuringTheCleanup) {
    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    FakeManager fixture;
    FakeSystem& fake = fixture.fake;
    // Set before start, so the flag is already up when the clean-up reaches the point where it
    // would go on to the restore.
    fixture.manager->setTerminating(true);
    fixture.manager->start(true);
    // The clean-up counts as work to wait for, so its descriptor step has been recorded when this
    // wait ends.
    auto wait = fixture.manager->waitUntilIdleBeforeQuit();
    EXPECT_TRUE(QCoro::waitFor(std::move(wait)));
    EXPECT_EQ(fake.count("removeDetachedCloudMountDescriptors"), 1u);
    // A zero count means little until queued continuations have had a chance to run, so the event
    // loop turns first.
    for (int turn = 0; turn < 50; ++turn) QCoreApplication::processEvents();
    EXPECT_EQ(fake.count("loadRestoreSnapshot"), 0u);
    EXPECT_EQ(fake.count("installedFileSystemModules"), 0u);
}

TEST(VolumeManagerQuit, WaitGivesUpAfterHundredFiftySleepsOfAFifthOfASecond) {
    FakeManager fixture;
    FakeSystem& fake = fixture.fake;
    // This reservation is never ended, so the wait runs to its limit: 150 sleeps of 200 ms make
    // the 30 s read from the clock.
    fixture.manager->beginMounting("/s/never.tvc", "never");
    auto stuck = fixture.manager->waitUntilIdleBeforeQuit();
    EXPECT_FALSE(QCoro::waitFor(std::move(stuck)));
    EXPECT_EQ(fake.count("sleep"), 150u);
    EXPECT_EQ(fake.clock.sleeps(), std::vector<Clock::Duration>(150, 200ms));
    EXPECT_EQ(fake.clock.now(), 30s);

    // A mount that ends during the wait ends it at the next sleep.
    FakeManager second;
    second.manager->beginMounting("/s/soon.tvc", "soon");
    VolumeManager* manager = second.manager.get();
    // The sleeps end at 200, 400, 600, 800 and 1000 ms. The timer fires at 900 ms, during the
    // fifth, so the wait sees the mount gone after 5 sleeps.
    auto timer = second.fake.clock.repeating(900ms, [manager] { manager->endMounting("/s/soon.tvc"); });
    auto soon = second.manager->waitUntilIdleBeforeQuit();
    EXPECT_TRUE(QCoro::waitFor(std::move(soon)));
    EXPECT_EQ(second.fake.count("sleep"), 5u);

    // With nothing in progress the check comes before the first sleep, so quitting is not delayed.
    FakeManager idle;
    auto none = idle.manager->waitUntilIdleBeforeQuit();
    EXPECT_TRUE(QCoro::waitFor(std::move(none)));
    EXPECT_EQ(idle.fake.count("sleep"), 0u);
}

}  // namespace
}  // namespace tessarine
