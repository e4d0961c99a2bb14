/*
 * Checks that saving a native session's snapshot also starts, keeps, replaces or releases the
 * lifecycle owner process that holds the session's lock. The fixture runs a real VolumeManager
 * over a fake system and sends its owner starts to the program named by testing::kOwnerStandin, so
 * processes, locks and record files are real. Tests pass snapshots of chosen phases to
 * persistNativeSnapshot() and then look at the record, the owner's log, the lock and the manager's
 * nativeLifecycle() state. Starts are counted as new child processes of the test process, so the
 * set to compare with has to be taken just before the step under test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/route/native_snapshot_persist.h"
#include "app/volumes/volume_manager.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/app/volumes/native/owner_standin_support.h"
#include "tests/support/fake_system.h"

namespace tessarine {
namespace {

using testing::childProcesses;
using testing::newProcesses;

// A manager whose lifecycle owners are stand-ins, and the sessions' records
// in a folder of the test's own.
class PersistFixture {
public:
    // `behaviour` selects how the owner program acts once started: "ready", "exit" or
    // "ready-then-exit" in these tests. `ownersEnabled` has to reach the fake before fake.system()
    // is handed to the manager.
    explicit PersistFixture(const char* behaviour = "ready", bool ownersEnabled = true) : folder(behaviour) {
        fake.nativeLifecycleOwnerEnabled = ownersEnabled;
        VolumeManager::Environment environment;
        environment.clock = &fake.clock;
        fake.nativeSessions.nativeSessionRecordPath = [](Uuid id) { return nativeSessionRecordURL(id).path(); };
        // Calls the real start logic and replaces nothing but the program it runs.
        fake.nativeSessions.ensureNativeLifecycleOwner = [](VolumeManager& manager, Uuid id, std::string path) {
            return ensureNativeLifecycleOwner(manager, id, std::move(path), testing::kOwnerStandin);
        };
        environment.neighbours = fake.neighbours();
        // Defaults go to a file in the test's folder, which keeps the tests apart from the user's
        // settings and from each other.
        environment.defaults.emplace(folder.scratch("defaults.json"));
        manager = std::make_unique<VolumeManager>(
            fake.system(), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }

    // The context of a session this process opens, or of one rebuilt from `initial`.
    NativeSessionContext context(const Uuid& request, std::optional<NativeSessionSnapshot> initial = std::nullopt) {
        // Whether `initialSnapshot` is set decides how persisting treats owners: without it the
        // session is this process's own and gets one, with it the session counts as rebuilt and
        // none is started. The context holds a plain pointer to the manager and must not outlive
        // the fixture.
        auto binding = std::make_shared<NativeSessionBinding>();
        binding->url = StorageURL::fileURL("/srv/Work.tvc");
        binding->recordURL = folder.recordURL(request);
        binding->initialSnapshot = std::move(initial);
        return {manager.get(), std::move(binding), std::make_shared<NativeSessionCells>()};
    }
    static NativeSessionSnapshot snapshot(const Uuid& request, NativeTVCSessionPhase phase) {
        NativeSessionSnapshot made(request, StorageURL::fileURL("/srv/Work.tvc"));
        made.phase = phase;
        return made;
    }
    // Waits for the write to end and turns its outcome into a number: 0 for success, otherwise the
    // code of the error thrown.
    int persist(const NativeSessionContext& context, NativeSessionSnapshot snapshot) {
        return testing::errorCodeOf(testing::outcomeOf(persistNativeSnapshot(context, std::move(snapshot))));
    }
    bool stored(const Uuid& request) const { return std::filesystem::exists(folder.recordURL(request).path()); }
    // Returns a shared pointer, null when the manager has no owner for the request. A test can
    // thus go on asking an owner for its pid after the manager has replaced it.
    std::shared_ptr<NativeTVCLifecycleOwner> owner(const Uuid& request) {
        const auto& owners = manager->nativeLifecycle().owners;
        const auto found = owners.find(request);
        return found == owners.end() ? nullptr : found->second;
    }

    // Declaration order counts: members are destroyed in reverse, so the manager goes first, while
    // the fake whose clock it points to and the folder with its records still exist.
    testing::OwnerSessionFolder folder;
    testing::FakeSystem fake;
    std::unique_ptr<VolumeManager> manager;
};

TEST(NativeSnapshotPersist, TheFirstPhaseStartsTheOwnerBeforeTheRecordAndLaterPhasesKeepIt) {
    PersistFixture fixture;
    const Uuid request = randomUuid();
    const NativeSessionContext context = fixture.context(request);
    std::set<pid_t> before = childProcesses();
    EXPECT_EQ(fixture.persist(context, PersistFixture::snapshot(request, NativeTVCSessionPhase::registering)), 0);
    EXPECT_EQ(newProcesses(before).size(), 1u);
    // The owner logs whether it found a record when it started. "record absent" proves the order:
    // had the record been written first, the owner would have seen it.
    EXPECT_TRUE(fixture.folder.logShows(request, "record absent"));
    EXPECT_TRUE(fixture.stored(request));
    const auto owner = fixture.owner(request);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(fixture.manager->nativeLifecycle().required.contains(request));
    // Asks as another process would, since the lock is there to keep others away from the session.
    EXPECT_TRUE(testing::lockTakenForOthers(fixture.folder.file(request, ".lock")));

    before = childProcesses();
    EXPECT_EQ(fixture.persist(context, PersistFixture::snapshot(request, NativeTVCSessionPhase::mountingService)), 0);
    EXPECT_TRUE(newProcesses(before).empty());
    // The very same owner object is expected, not merely an owner for the same request.
    EXPECT_EQ(fixture.owner(request), owner);
}

// The owner program exits without reporting that it is ready, which the caller sees as ETIMEDOUT.
// As the owner comes before the record, the failed start leaves no file behind.
TEST(NativeSnapshotPersist, AFailingStartWritesNoRecordAndFailsThePhaseChange) {
    PersistFixture fixture("exit");
    const Uuid request = randomUuid();
    EXPECT_EQ(fixture.persist(fixture.context(request),
                              PersistFixture::snapshot(request, NativeTVCSessionPhase::registering)),
              ETIMEDOUT);
    EXPECT_FALSE(fixture.stored(request));
    // A failed start must not stay listed as running, or later callers would join a start that is
    // already over.
    EXPECT_TRUE(fixture.manager->nativeLifecycle().starts.empty());
    EXPECT_FALSE(fixture.owner(request));
    EXPECT_FALSE(testing::lockTakenForOthers(fixture.folder.file(request, ".lock")));

    // A session's open stops before its first step; only the close that
    // follows records the session, as closed.
    const Uuid opened = randomUuid();
    testing::FakeNativeOwner operations({});
    testing::NativeSessionHookScripts hooks = operations.scripts();
    // Replaces the scripted persist hook with the real one, while the other hooks go on recording
    // their calls. The lambda owns its copy of the context, so the binding and cells live as long
    // as the session's hooks.
    hooks.persist = [context = fixture.context(opened)](NativeSessionSnapshot snapshot) {
        return persistNativeSnapshot(context, std::move(snapshot));
    };
    NativeTVCSession<SectorProbeRegistration> session(
        StorageURL::fileURL("/srv/Work.tvc"), opened,
        std::make_unique<testing::ScriptedNativeSessionHooks<SectorProbeRegistration>>(std::move(hooks)));
    // A non-null outcome means that open() failed.
    EXPECT_TRUE(testing::outcomeOf(session.open("secret", true)));
    EXPECT_EQ(operations.operationsSince(0), std::vector<std::string>{"releaseSource"});
    const NativeSessionSnapshot recorded = testing::ownerWorkOffMainActor(
        [&] { return readNativeSessionRecord(fixture.folder.recordURL(opened), opened); });
    // The closed record gets written although the owner program would still exit: closing does not
    // depend on a new owner.
    EXPECT_EQ(recorded.phase, NativeTVCSessionPhase::closed);
}

TEST(NativeSnapshotPersist, ConcurrentCallersShareOneStart) {
    PersistFixture fixture;
    const Uuid request = randomUuid();
    const std::string path = fixture.folder.recordURL(request).path();
    // The test calls ensureNativeLifecycleOwner() directly, so it has to mark the request as
    // required itself.
    fixture.manager->nativeLifecycle().required.insert(request);
    const std::set<pid_t> before = childProcesses();
    // Both start before either is awaited: tasks run at once.
    auto both = [&]() -> QCoro::Task<int> {
        QCoro::Task<testing::TaskOutcome> first =
            testing::capturedOutcome(fixture.manager->ensureNativeLifecycleOwner(request, path));
        QCoro::Task<testing::TaskOutcome> second =
            testing::capturedOutcome(fixture.manager->ensureNativeLifecycleOwner(request, path));
        const testing::TaskOutcome one = co_await std::move(first);
        const testing::TaskOutcome other = co_await std::move(second);
        // Both codes are added so that one number covers both callers: the sum is 0 when neither
        // failed.
        co_return testing::errorCodeOf(one.error) + testing::errorCodeOf(other.error);
    };
    EXPECT_EQ(QCoro::waitFor(both()), 0);
    EXPECT_EQ(newProcesses(before).size(), 1u);
    EXPECT_EQ(fixture.manager->nativeLifecycle().owners.size(), 1u);
    EXPECT_TRUE(fixture.manager->nativeLifecycle().starts.empty());
}

// The lock outlives the owner process that took it, so a replacement has to take over from the
// ended owner instead of locking anew.
TEST(NativeSnapshotPersist, AnEndedOwnerIsReplacedUnderTheLockItHeld) {
    PersistFixture fixture("ready-then-exit");
    const Uuid request = randomUuid();
    const NativeSessionContext context = fixture.context(request);
    ASSERT_EQ(fixture.persist(context, PersistFixture::snapshot(request, NativeTVCSessionPhase::registering)), 0);
    const auto ended = fixture.owner(request);
    ASSERT_TRUE(ended);
    // Without this wait the next persist could still find a running owner and keep it, and nothing
    // would be replaced.
    ASSERT_TRUE(testing::eventually([&] { return testing::processEnded(ended->pid()); }));

    // Affects owners started from here on, so the replacement keeps running.
    fixture.folder.behave("ready");
    const std::set<pid_t> before = childProcesses();
    // A new lock could not be taken while the ended owner's is held: the
    // replacement was handed the ended owner.
    EXPECT_EQ(fixture.persist(context, PersistFixture::snapshot(request, NativeTVCSessionPhase::mountingService)), 0);
    EXPECT_EQ(newProcesses(before).size(), 1u);
    const auto replacement = fixture.owner(request);
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement->pid(), ended->pid());
    EXPECT_TRUE(testing::lockTakenForOthers(fixture.folder.file(request, ".lock")));
    // This time the owner starts over the record of the first phase, the opposite of a first
    // start.
    EXPECT_TRUE(fixture.folder.logShows(request, "record present"));
}

// Covers two holders of a lock per row, the owner of a session opened here and the manager's
// recovery lock of a rebuilt one. Closing must release both, or neither when a registration is
// still to be finalized.
TEST(NativeSnapshotPersist, AClosedRecordLetsTheOwnerAndARecoveryLockGoUnlessARegistrationIsLeft) {
    PersistFixture fixture;
    struct Row {
        const char* name;
        bool retiredRegistration;
        bool released;
    };
    const Row rows[] = {{"nothing left", false, true}, {"a retired registration left", true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A session of this process, with its owner.
        const Uuid request = randomUuid();
        const NativeSessionContext context = fixture.context(request);
        // An owner is started here too: what counts is that the request has none yet, not that the
        // phase is the earliest one.
        ASSERT_EQ(fixture.persist(context, PersistFixture::snapshot(request, NativeTVCSessionPhase::mounted)), 0);
        // A session recovery rebuilt, with its lock.
        const Uuid recovered = randomUuid();
        const NativeSessionSnapshot record = PersistFixture::snapshot(recovered, NativeTVCSessionPhase::mounted);
        fixture.manager->holdNativeRecoveryLock(
            recovered, testing::ownerWorkOffMainActor(
                           [&] { return NativeTVCLifecycleLock::acquire(fixture.folder.directory(), recovered); }));
        // Taken after the owner of `request` has started, so any process found later would come
        // from the closing writes.
        const std::set<pid_t> before = childProcesses();

        for (const auto& [id, ctx] :
             {std::pair{request, context}, std::pair{recovered, fixture.context(recovered, record)}}) {
            NativeSessionSnapshot closed = PersistFixture::snapshot(id, NativeTVCSessionPhase::closed);
            // A registration still waiting for finalization needs the session guarded, so the
            // closed phase alone is not enough to let go.
            if (row.retiredRegistration) closed.retiredRegistration = testing::nativeRegistrationFor(id);
            EXPECT_EQ(fixture.persist(ctx, closed), 0);
            EXPECT_TRUE(fixture.stored(id));
        }
        EXPECT_TRUE(newProcesses(before).empty());
        // The negation turns the pointer into a bool: true when the owner is gone, which must
        // agree with `released`.
        EXPECT_EQ(!fixture.owner(request), row.released);
        EXPECT_EQ(!fixture.manager->nativeLifecycle().required.contains(request), row.released);
        EXPECT_EQ(!fixture.manager->nativeRecoveryLocks().contains(recovered), row.released);
        EXPECT_EQ(testing::lockTakenForOthers(fixture.folder.file(request, ".lock")), !row.released);
        EXPECT_EQ(testing::lockTakenForOthers(fixture.folder.file(recovered, ".lock")), !row.released);
        if (row.released) {
            // The owner's input ended after the closed record was in place.
            EXPECT_TRUE(fixture.folder.logShows(request, "end of input"));
            EXPECT_TRUE(fixture.folder.logShows(request, "closed true"));
        } else {
            EXPECT_TRUE(fixture.owner(request)->isRunning());
        }
    }
}

TEST(NativeSnapshotPersist, WithoutOwnersEveryRecordIsWrittenAgain) {
    PersistFixture fixture("ready", false);
    const Uuid request = randomUuid();
    const NativeSessionContext context = fixture.context(request);
    // The same snapshot is written twice on purpose, to show that an unchanged one is not skipped.
    const NativeSessionSnapshot snapshot = PersistFixture::snapshot(request, NativeTVCSessionPhase::registering);
    const std::set<pid_t> before = childProcesses();
    struct stat first {};
    struct stat second {};
    ASSERT_EQ(fixture.persist(context, snapshot), 0);
    ASSERT_EQ(::stat(fixture.folder.recordURL(request).path().c_str(), &first), 0);
    ASSERT_EQ(fixture.persist(context, snapshot), 0);
    ASSERT_EQ(::stat(fixture.folder.recordURL(request).path().c_str(), &second), 0);
    // A different inode means that a new file took the place of the old one; rewriting the file in
    // place would have kept the number.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_TRUE(newProcesses(before).empty());
    EXPECT_TRUE(fixture.manager->nativeLifecycle().required.empty());
    EXPECT_TRUE(fixture.manager->nativeLifecycle().owners.empty());
    // With owners switched off, not even a lock file is made.
    EXPECT_FALSE(std::filesystem::exists(fixture.folder.file(request, ".lock")));

    // A rebuilt session never starts an owner either, whatever the switch.
    PersistFixture enabled;
    const Uuid rebuilt = randomUuid();
    EXPECT_EQ(enabled.persist(enabled.context(rebuilt, snapshot),
                              PersistFixture::snapshot(rebuilt, NativeTVCSessionPhase::closingImage)),
              0);
    EXPECT_TRUE(enabled.stored(rebuilt));
    // `before` still serves here, because nothing since it was taken was allowed to start a
    // process.
    EXPECT_TRUE(newProcesses(before).empty());
}

}  // namespace
}  // namespace tessarine
