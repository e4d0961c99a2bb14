/*
 * Drives a VolumeManager over fakes through the two ways it learns that a mount has gone: unmount
 * news passed to handleExternalUnmount, and the poll of mounted volumes. Some tests call the poll
 * directly and wait for its coroutine; others start the manager, advance the fake clock by three
 * seconds per tick and pump the event loop until the fake's call counts show what has run.
 * NativeMount supplies recorded native sessions whose inner volume sits at /media/u/Inner. Results
 * are read from the manager's volume list and log, the fakes' recorded calls and the posted
 * events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::FakeManager;
using testing::mountedVolume;
using testing::pumpUntil;

// The "] " ties the match to the start of a message, right after the closing bracket of its
// prefix, so the same words in the middle of a message do not count. The end is open: a longer
// message that begins with the line matches too.
bool pollLogHas(const VolumeManager& manager, const std::string& line) {
    return manager.log().toStdString().find("] " + line) != std::string::npos;
}
// The search goes on one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa". The line must not be empty, since an empty one matches at every
// position.
size_t pollLogCount(const VolumeManager& manager, const std::string& line) {
    const std::string log = manager.log().toStdString();
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
}

// A mounted native session of a fake owner, recorded in the manager.
struct NativeMount {
    NativeMount(VolumeManager& manager, const std::string& name) {
        session = std::make_shared<VolumeManager::NativeSession>(StorageURL::fileURL("/s/" + name + ".tvc"),
                                                                 randomUuid(), owner.hooks());
        // The session has to be open before it is recorded below. waitFor runs an event loop until
        // the coroutine ends and rethrows its exception, so a failed open never leaves a volume in
        // the manager.
        QCoro::waitFor(session->open("secret", true));
        volume = manager.recordNativeVolume(session, "/s/" + name + ".tvc", name, std::nullopt);
    }
    // Declared before the session, because members are built in this order: the constructor body
    // can take the owner's hooks, and the owner is destroyed after this struct's pointer to the
    // session.
    testing::FakeNativeOwner owner{{}};
    std::shared_ptr<VolumeManager::NativeSession> session;
    MountedVolume volume;
};

TEST(VolumeExternalUnmount, ManagedVolumesAreForgottenAndOthersIgnored) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    MountedVolume plain = mountedVolume("a", "/s/a.tvc", "/media/u/a");
    manager.appendVolume(plain);
    // The lease gives the clean-up something to clear: its disappearance is what the test waits
    // for after the news.
    manager.storeGuardLease(plain, StorageGuardMountLease{randomUuid(), randomUuid(), {}, std::nullopt});
    NativeMount native(manager, "n");
    fixture.fake.removeEmptyDirectory.setDefaultValue(true);

    manager.handleExternalUnmount("/media/u/elsewhere");
    EXPECT_TRUE(manager.log().isEmpty());
    EXPECT_EQ(manager.volumes().size(), 2u);

    manager.handleExternalUnmount("/media/u/a");
    EXPECT_TRUE(pollLogHas(manager, "volume at /media/u/a was unmounted outside the app"));
    // The log line is there as soon as the call returns, but the clean-up may need more turns of
    // the event loop, so the test pumps before it looks at the volume list and the removed
    // directory.
    ASSERT_TRUE(pumpUntil([&] { return manager.storageGuardLeases().empty(); }));
    EXPECT_EQ(manager.volumes(), std::vector<MountedVolume>{native.volume});
    EXPECT_TRUE(pollLogHas(manager, "removed empty mount point /media/u/a"));

    // An inner volume of a native mount closes the whole session, not forced.
    const size_t before = native.owner.calls.size();
    manager.handleExternalUnmount("/media/u/Inner");
    EXPECT_TRUE(pollLogHas(manager, "volume at /media/u/Inner was unmounted outside the app"));
    ASSERT_TRUE(pumpUntil([&] { return manager.volumes().empty(); }));
    // The slice starts at the count taken before the news, so calls made while the session was
    // opened cannot satisfy the check.
    const std::vector<std::string> operations = native.owner.operationsSince(before);
    EXPECT_NE(std::find(operations.begin(), operations.end(), "unmountService"), operations.end());
    // The ordinary unmount is never used: the native volume is taken down through its session's
    // owner.
    EXPECT_EQ(fixture.fake.count("unmountAndEject"), 0u);
}

TEST(VolumePoll, VanishedVolumesAreCleanedUpAndNativeOnesClosed) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    MountedVolume kept = mountedVolume("k", "/s/k.tvc", "/media/u/k");
    MountedVolume gone = mountedVolume("g", "/s/g.tvc", "/media/u/g");
    manager.appendVolume(kept);
    manager.appendVolume(gone);
    NativeMount native(manager, "n");
    // Only k is a mount point, so g is the plain volume that the poll finds missing. The native
    // volume's path would get false here as well, which is why it has to be checked by
    // nativeVolumePresent instead.
    fixture.fake.isMountPoint.setDefault([](std::string path) { return path == "/media/u/k"; });
    fixture.fake.nativeVolumePresent.setDefaultValue(true);

    QCoro::waitFor(manager.pollMountedVolumes());
    EXPECT_TRUE(pollLogHas(manager, "volume at /media/u/g is no longer mounted (poll)"));
    // Three volumes less g leave two. The removal is pumped for, while the log line above is
    // already there when the poll returns.
    ASSERT_TRUE(pumpUntil([&] { return manager.volumes().size() == 2; }));
    EXPECT_EQ(manager.volumes(), (std::vector<MountedVolume>{kept, native.volume}));
    // Native volumes are never asked about with isMountPoint.
    for (const auto& call : fixture.fake.calls()) {
        if (call.member == "isMountPoint") {
            EXPECT_NE(call.arguments.at(0), "/media/u/Inner");
        }
    }
    // One native volume in one poll makes one question.
    EXPECT_EQ(fixture.fake.count("nativeVolumePresent"), 1u);

    // The inner volume goes away without news: the next poll closes the session.
    fixture.fake.nativeVolumePresent.setDefaultValue(false);
    QCoro::waitFor(manager.pollMountedVolumes());
    // No pumping is needed here: when the poll's coroutine ends, the session has been closed, its
    // volume removed and the list of closings emptied.
    EXPECT_EQ(manager.volumes(), std::vector<MountedVolume>{kept});
    EXPECT_TRUE(manager.nativeClosing().empty());
}

TEST(VolumePoll, NativeChecksOfOneTickShareOneMountTableSnapshot) {
    testing::FakeSystem fake;
    testing::VolumeTestFolder folder;
    int snapshots = 0;
    std::set<std::string> mounted = {"/media/u/Inner"};
    // Set before fake.system() builds the ports. With the flag on, the poll asks for a presence
    // function once per tick, and the check per volume, nativeVolumePresent, stays uncalled.
    fake.withVolumePresence = true;
    fake.nativeVolumePresence.setDefault([&]() -> std::function<bool(const NativeTVCVolume&)> {
        ++snapshots;
        // The table is copied and captured by value, so a function already handed out keeps its
        // answers even when the test clears `mounted` afterwards.
        const std::set<std::string> table = mounted;
        return [table](const NativeTVCVolume& volume) { return table.contains(volume.mountURL.path()); };
    });
    VolumeManager::System system = fake.system();
    VolumeManager::Environment environment;
    environment.clock = &fake.clock;
    environment.neighbours = fake.neighbours();
    environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
    VolumeManager manager(system, nullptr, std::move(environment));
    NativeMount first(manager, "first");
    // Both sessions have their inner volume at /media/u/Inner, so the single table entry keeps two
    // volumes alive.
    NativeMount second(manager, "second");

    QCoro::waitFor(manager.pollMountedVolumes());
    EXPECT_EQ(snapshots, 1);
    EXPECT_EQ(fake.count("nativeVolumePresent"), 0u);
    EXPECT_EQ(manager.volumes().size(), 2u);

    // Both inner volumes are gone from the table: both sessions close.
    mounted.clear();
    QCoro::waitFor(manager.pollMountedVolumes());
    EXPECT_EQ(snapshots, 2);
    EXPECT_TRUE(manager.volumes().empty());
}

// An owner whose record path cannot be found costs one log line and must not keep the other owner
// from being restarted.
TEST(VolumePoll, LifecycleObserversRestartEachSessionAndLogWhatStaysPending) {
    testing::FakeSystem fake;
    testing::VolumeTestFolder folder;
    const Uuid located = randomUuid();
    const Uuid unlocatable = randomUuid();
    std::vector<std::string> ensured;
    VolumeManager::Environment environment;
    environment.clock = &fake.clock;
    fake.nativeSessions.nativeSessionRecordPath = [unlocatable](Uuid id) -> std::string {
        if (id == unlocatable) throw PlatformError::posix(EACCES);
        return "/store/" + id.text() + ".json";
    };
    // This lambda is a coroutine, so its captures live in the closure and not in the coroutine
    // frame: the stored function and `ensured` must both outlive the task.
    fake.nativeSessions.ensureNativeLifecycleOwner = [&](VolumeManager&, Uuid id,
                                                         std::string path) -> QCoro::Task<void> {
        ensured.push_back(id.text() + " " + path);
        co_return;
    };
    environment.neighbours = fake.neighbours();
    environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
    VolumeManager manager(fake.system(), nullptr, std::move(environment));
    // Null owners are enough, because the restart is checked by the IDs that serve as keys.
    manager.nativeLifecycle().owners[located] = nullptr;
    manager.nativeLifecycle().owners[unlocatable] = nullptr;

    QCoro::waitFor(manager.restartNativeLifecycleObservers());
    EXPECT_EQ(ensured, std::vector<std::string>{located.text() + " /store/" + located.text() + ".json"});
    EXPECT_EQ(pollLogCount(manager,
                           "native lifecycle observer restart remains pending; ownership and working "
                           "backend retained"),
              1u);
}

TEST(VolumePoll, NativeVolumeWithoutSessionLogsOneLinePerTick) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    MountedVolume orphan = mountedVolume("o", "/s/o.tvc", "/media/u/o");
    // A session ID marks the volume as native, but no session with that ID was ever recorded in
    // the manager.
    orphan.nativeSessionID = orphan.id;
    manager.appendVolume(orphan);
    QCoro::waitFor(manager.pollMountedVolumes());
    QCoro::waitFor(manager.pollMountedVolumes());
    // Two polls, two lines: the message is repeated on each tick and not held back after the
    // first. The volume itself stays in the list, as a missing session does not count as an
    // unmount.
    EXPECT_EQ(pollLogCount(manager, "native TVC reconciliation pending: "), 2u);
    EXPECT_TRUE(manager.log().contains(QString::fromStdString(" Code=" + std::to_string(ESTALE))));
    EXPECT_EQ(manager.volumes().size(), 1u);
}

TEST(VolumePoll, ARecordedWriteFailureIsReportedOnceOverFiveTicks) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    fixture.fake.nativeVolumePresent.setDefaultValue(true);
    // The fake would report the failure as often as it is asked, so the single event below comes
    // from what the manager remembers and not from the fake running out of answers.
    fixture.fake.nativeWriteFailure.setDefaultValue(std::optional<int32_t>(EIO));
    NativeMount native(manager, "w");
    manager.start(false);

    for (int tick = 1; tick <= 5; ++tick) {
        fixture.fake.clock.advance(3s);
        // Each tick's check is awaited before the clock moves on. Without this, several advances
        // could fall into one running poll and be skipped, and five ticks would not mean five
        // polls.
        ASSERT_TRUE(pumpUntil([&] { return fixture.fake.count("nativeVolumePresent") >= static_cast<size_t>(tick); }));
    }
    ASSERT_EQ(fixture.events_.size(), 1u);
    EXPECT_EQ(fixture.events_[0].kind, ImportantNotificationEvent::Kind::storageWriteFailed);
    EXPECT_EQ(fixture.events_[0].storageName, "w");
    EXPECT_EQ(fixture.events_[0].requestID, native.volume.id);
    EXPECT_EQ(pollLogCount(manager, "native storage reported an unsuccessful write; check filesystem before reuse"),
              1u);
    ASSERT_TRUE(manager.latestWriteFailure());
    EXPECT_EQ(manager.latestWriteFailure()->title, "Some changes could not be saved");
    EXPECT_NE(manager.latestWriteFailure()->body.find("Writes to “w” failed."), std::string::npos);
    EXPECT_EQ(fixture.fake.count("nativeWriteFailure"), 1u) << "a reported registration is not asked about again";
    EXPECT_TRUE(manager.reportedNativeWriteFailures().contains(native.volume.id));
}

TEST(VolumePoll, TicksSkipWhileAPollIsStillRunning) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    manager.appendVolume(mountedVolume("slow", "/s/slow.tvc", "/media/u/slow"));
    // Atomic, because the blocking check runs on another thread while this one pumps events and
    // reads the flags.
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    fixture.fake.isMountPoint.blocking = true;
    fixture.fake.isMountPoint.setDefault([&](std::string) {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return true;
    });
    manager.start(false);

    fixture.fake.clock.advance(3s);
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
    // Five more intervals pass while the check hangs. Nothing is expected to happen, so there is
    // no condition to wait for and the event loop is turned a fixed number of times.
    for (int tick = 0; tick < 5; ++tick) {
        fixture.fake.clock.advance(3s);
        for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    EXPECT_EQ(fixture.fake.count("isMountPoint"), 1u) << "the hung check is not asked again meanwhile";

    // Once the running poll has ended, a later tick polls again.
    // Later checks answer at once, so that nothing is left running at the end.
    fixture.fake.isMountPoint.blocking = false;
    release = true;
    bool again = false;
    // The clock has to move inside the loop: a tick that arrives before the old poll has finished
    // is skipped, and a later one must ask again. The limit of 1000 turns a poll that never comes
    // back into a failure instead of a hang.
    for (int tick = 0; tick < 1000 && !again; ++tick) {
        fixture.fake.clock.advance(3s);
        for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        again = fixture.fake.count("isMountPoint") == 2;
    }
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tessarine
