// The launch-time recovery of native sessions over real records, journal
// writes and lifecycle locks (full edition): what is deleted, retired,
// deferred, kept for finalization, listed as mounted or set aside, and what
// the manager learns of it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/volumes/native/native_lifecycle_owner_processes.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/route/native_recovery_fixture.h"
#include "tests/support/eventually.h"

namespace tessarine::testing {
namespace {

// Tests compare nativeRecoverySourcePaths() with this path although they call
// mountedRecoveryRecord() without a source, so it has to stay equal to the path that helper uses
// by default.
const std::string kRecoverySource = "/srv/a/Projects.tvc";

// Drops the journal writes, which the fake records as "persist:" entries between the real steps.
// With calls {"persist:a", "detachImage", "persist:b"} the result is {"detachImage"}; the order of
// what remains is kept, so callers can compare whole sequences.
std::vector<std::string> recoveryOperationCalls(const RecoveryOperations& operations) {
    std::vector<std::string> out;
    for (const std::string& call : operations.calls)
        if (!call.starts_with("persist:")) out.push_back(call);
    return out;
}

// Used for expected lines and for lines that must be missing. A changed wording would let the
// negative checks pass unnoticed; the live owner test, which expects the line, is what ties this
// text to the real one.
std::string deferralLine(const Uuid& request) {
    return "native TVC recovery deferred: another lifecycle owner holds request=" + request.text();
}

// The switch is set before relaunch(), so that recovery runs in a launch that had it off from the
// start. The record is one that would be retired with the route on, which makes the untouched file
// and the empty call list meaningful.
TEST(NativeSessionRecovery, DisabledRouteLeavesEverythingAsItIs) {
    RecoveryFixture recovery;
    recovery.fake.nativeTVCEnabled = false;
    recovery.relaunch();
    const NativeSessionSnapshot record = mountedRecoveryRecord(kRecoveryRequest);
    recovery.write(record);
    // Starting from false shows that recovery does not even mark the inventory as valid: with the
    // route on, a run over a readable or missing folder turns this to true.
    recovery.manager->setNativeRecoveryInventoryValid(false);

    EXPECT_TRUE(recovery.recover().empty());

    EXPECT_FALSE(recovery.manager->nativeRecoveryInventoryValid());
    EXPECT_TRUE(recovery.manager->nativeRecoverySourcePaths().empty());
    EXPECT_EQ(recovery.stored(kRecoveryRequest), record);
    EXPECT_TRUE(recovery.operations.calls.empty());
}

// No record is written first, so recovery meets no session folder at all. That counts as an empty
// inventory and not as a failed one, hence the change from false to true.
TEST(NativeSessionRecovery, MissingFolderIsMadePrivateAndTrusted) {
    RecoveryFixture recovery;
    recovery.manager->setNativeRecoveryInventoryValid(false);

    EXPECT_TRUE(recovery.recover().empty());

    struct stat status {};
    ASSERT_EQ(::stat(recovery.sessions().c_str(), &status), 0);
    // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
    // drops the file type. The folder must therefore be exactly 0700, with no access for group or
    // others.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(recovery.manager->nativeRecoveryInventoryValid());
}

// Finished means closed with no retired registration left. A closed record that still has one
// takes another path, shown in FailedFinalizationKeepsTheRecordAndTheLock.
TEST(NativeSessionRecovery, FinishedRecordIsDeletedWithoutTakingItsLock) {
    RecoveryFixture recovery;
    NativeSessionSnapshot finished(kRecoveryRequest, StorageURL::fileURL(kRecoverySource));
    finished.phase = NativeTVCSessionPhase::closed;
    recovery.write(finished);
    // Even a live holder of its lock does not keep a finished record.
    LiveLockHolder holder(recovery.lockPath(kRecoveryRequest));
    // A started holder need not have the lock yet. Without the wait, recovery could run before the
    // lock is taken, and the test would pass without any contest for it.
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(eventually([&] { return lockIsHeld(recovery.lockPath(kRecoveryRequest)); }));

    EXPECT_TRUE(recovery.recover().empty());

    EXPECT_FALSE(recovery.stored(kRecoveryRequest));
    // Trying the lock would have met the live holder and logged this deferral, so its absence
    // shows that the record was deleted without asking for the lock.
    EXPECT_FALSE(recovery.logged(deferralLine(kRecoveryRequest)));
    EXPECT_TRUE(recovery.manager->nativeRecoveryInventoryValid());
    EXPECT_TRUE(recovery.manager->nativeRecoverySourcePaths().empty());
    EXPECT_TRUE(recovery.operations.calls.empty());
}

// One leftover session and what retiring it must produce. `usesBlockDevice` is input for the fake
// system, while `operations` and `blockTransport` are expectations.
struct RetireRow {
    const char* what;
    std::function<NativeSessionSnapshot()> record;
    bool usesBlockDevice;
    std::vector<std::string> operations;
    // Expected in the binding of the rebuilt session. It is true on either of two grounds: the
    // record names a transport image, or the service uses a block device; the last two rows cover
    // one ground each.
    bool blockTransport;
};

// Takes two launches per row. The first runs the cleanup steps and leaves a closed record behind;
// the second finds that record finished and deletes it without running a step.
TEST(NativeSessionRecovery, LeftoverSessionIsRetiredAndItsRecordGoesAtTheNextLaunch) {
    // The vectors are compared whole, so a swapped, missing or repeated step fails. A transport
    // image adds one step, "transport.detach", after the service is unmounted and before the
    // registration is retired.
    const std::vector<std::string> plain = {"detachImage", "unmountService", "retireRegistration", "releaseSource",
                                            "finalizeRegistration"};
    const RetireRow rows[] = {
        {"a read-only mounted session", [] { return mountedRecoveryRecord(kRecoveryRequest); }, false, plain, false},
        {"a writable one (the full edition retires it too)",
         [] { return mountedRecoveryRecord(kRecoveryRequest, false); }, false, plain, false},
        {"one over the encrypted transport image",
         [] {
             NativeSessionSnapshot record = mountedRecoveryRecord(kRecoveryRequest);
             record.transport = NativeTVCTransportState{FakeNativeOwner::transportImage()};
             return record;
         },
         false,
         {"detachImage", "unmountService", "transport.detach", "retireRegistration", "releaseSource",
          "finalizeRegistration"},
         true},
        {"one of a block-device service", [] { return mountedRecoveryRecord(kRecoveryRequest); }, true, plain, true},
    };
    for (const RetireRow& row : rows) {
        SCOPED_TRACE(row.what);
        RecoveryFixture recovery;
        // Has to precede relaunch(), as with the route switch, so that the launch under test sees
        // the row's value.
        recovery.fake.usesBlockDevice = row.usesBlockDevice;
        recovery.relaunch();
        const NativeSessionSnapshot record = row.record();
        recovery.write(record);

        EXPECT_TRUE(recovery.recover().empty());

        EXPECT_EQ(recoveryOperationCalls(recovery.operations), row.operations);
        EXPECT_TRUE(recovery.logged(kNativeRecoveryRetiredLine));
        // Each check looks for a single line, so the two stages are shown to have been logged, but
        // not in which order. The order of the work itself is covered by the operations compared
        // above.
        EXPECT_TRUE(recovery.logged("native TVC request=" + kRecoveryRequest.text() + " stage=closingImage"));
        EXPECT_TRUE(recovery.logged("native TVC request=" + kRecoveryRequest.text() + " stage=closed"));
        const std::optional<NativeSessionSnapshot> stored = recovery.stored(kRecoveryRequest);
        ASSERT_TRUE(stored);
        // Closed with neither registration is the state that the next launch deletes at once. If
        // either were left in the record, the second half of this test would not find an empty
        // call list.
        EXPECT_EQ(stored->phase, NativeTVCSessionPhase::closed);
        EXPECT_FALSE(stored->registration);
        EXPECT_FALSE(stored->retiredRegistration);
        // The lock is checked from both sides: the manager no longer keeps it, and the lock file
        // itself is free.
        EXPECT_TRUE(recovery.manager->nativeRecoveryLocks().empty());
        EXPECT_FALSE(lockIsHeld(recovery.lockPath(kRecoveryRequest)));
        EXPECT_TRUE(recovery.manager->nativeRecoveryInventoryValid());
        // The source stays listed for the launch that retired the session, because its record was
        // in the inventory. It disappears at the next launch, together with the record.
        EXPECT_EQ(recovery.manager->nativeRecoverySourcePaths(), std::set<std::string>{kRecoverySource});
        EXPECT_TRUE(recovery.manager->volumes().empty());

        ASSERT_EQ(recovery.operations.bindings.size(), 1u);
        const NativeSessionBinding& binding = recovery.operations.bindings[0];
        EXPECT_EQ(binding.url, record.sourceURL);
        EXPECT_EQ(binding.recordURL, recovery.recordURL(kRecoveryRequest));
        EXPECT_EQ(binding.readOnly, record.registration->readOnly);
        EXPECT_EQ(binding.blockTransport, row.blockTransport);
        // A session rebuilt from its record has none of what an opening process would hold: no
        // source, no lease and nothing to activate a lease. Cleanup has to manage with what the
        // record says.
        EXPECT_FALSE(binding.source);
        EXPECT_FALSE(binding.lease);
        EXPECT_FALSE(binding.activateLease);
        // The transport cell is filled from the record before the steps run. The expected value is
        // the recorded image in the transport row and an empty optional in the others, including
        // the block-device row, whose blockTransport is true all the same.
        EXPECT_EQ(recovery.operations.transportCells[0],
                  record.transport ? record.transport->image : std::optional<NativeTVCTransportImage>());

        recovery.relaunch();
        // The list still belongs to the first launch's steps; cleared here, the empty check below
        // speaks for the second launch alone.
        recovery.operations.calls.clear();
        EXPECT_TRUE(recovery.recover().empty());
        EXPECT_FALSE(recovery.stored(kRecoveryRequest));
        EXPECT_TRUE(recovery.manager->nativeRecoverySourcePaths().empty());
        EXPECT_TRUE(recovery.operations.calls.empty());
    }
}

// The same record is recovered twice, with and without a live lock holder, so the differing
// results can come from nothing but the lock.
TEST(NativeSessionRecovery, SessionOfALiveOwnerIsDeferredUntilTheOwnerDies) {
    RecoveryFixture recovery;
    const NativeSessionSnapshot record = mountedRecoveryRecord(kRecoveryRequest);
    recovery.write(record);
    {
        LiveLockHolder holder(recovery.lockPath(kRecoveryRequest));
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(eventually([&] { return lockIsHeld(recovery.lockPath(kRecoveryRequest)); }));

        EXPECT_TRUE(recovery.recover().empty());

        EXPECT_TRUE(recovery.logged(deferralLine(kRecoveryRequest)));
        EXPECT_TRUE(recovery.operations.calls.empty());
        // Deferral is no failure: the record stays as written, the inventory remains valid and the
        // source path is still listed, while this process keeps no lock for the session.
        EXPECT_EQ(recovery.stored(kRecoveryRequest), record);
        EXPECT_TRUE(recovery.manager->nativeRecoveryInventoryValid());
        EXPECT_EQ(recovery.manager->nativeRecoverySourcePaths(), std::set<std::string>{kRecoverySource});
        EXPECT_TRUE(recovery.manager->nativeRecoveryLocks().empty());
    }

    // The holder went with its scope, so this launch can take the lock and retire the session.
    recovery.relaunch();
    EXPECT_TRUE(recovery.recover().empty());

    EXPECT_TRUE(recovery.logged(kNativeRecoveryRetiredLine));
    // The line was logged before relaunch(), so this also relies on the log starting afresh with
    // the launch.
    EXPECT_FALSE(recovery.logged(deferralLine(kRecoveryRequest)));
    EXPECT_EQ(recovery.stored(kRecoveryRequest)->phase, NativeTVCSessionPhase::closed);
}

// The owner waits for its mount to end before it takes the lock: a recovery
// in that moment leaves the session to the owner that runs.
TEST(NativeSessionRecovery, SessionOfARunningOwnerIsDeferredBeforeItsOwnerTakesTheLock) {
    // A request of its own: a stand-in owner for a shared one would defer the
    // recoveries of tests that run beside this one.
    const Uuid request = randomUuid();
    RecoveryFixture recovery;
    const NativeSessionSnapshot record = mountedRecoveryRecord(request);
    recovery.write(record);
    {
        // The owner process is identified by the request text alone and holds no lock. Recovery
        // has to find it by looking through the processes.
        StandInOwner owner(request.text());
        ASSERT_TRUE(owner.started());
        ASSERT_TRUE(eventually([&] { return !lifecycleOwnerProcessesOf(request.text()).empty(); }));
        // With the lock shown to be free, the deferral expected below cannot come from a failed
        // attempt to take it. That is also why its wording differs from deferralLine().
        ASSERT_FALSE(lockIsHeld(recovery.lockPath(request)));

        EXPECT_TRUE(recovery.recover().empty());

        EXPECT_TRUE(recovery.logged("native TVC recovery deferred: the lifecycle owner of request=" + request.text() +
                                    " runs"));
        EXPECT_TRUE(recovery.operations.calls.empty());
        EXPECT_EQ(recovery.stored(request), record);
        EXPECT_TRUE(recovery.manager->nativeRecoveryLocks().empty());
    }

    recovery.relaunch();
    EXPECT_TRUE(recovery.recover().empty());
    EXPECT_TRUE(recovery.logged(kNativeRecoveryRetiredLine));
    EXPECT_EQ(recovery.stored(request)->phase, NativeTVCSessionPhase::closed);
}

// Both rows stop at the same step but arrive there differently: the closed record goes straight to
// finalization, while the mounted one runs the whole cleanup first. The state left behind must be
// the same.
TEST(NativeSessionRecovery, FailedFinalizationKeepsTheRecordAndTheLock) {
    struct Row {
        const char* what;
        std::function<NativeSessionSnapshot()> record;
        std::vector<std::string> operations;
    };
    const Row rows[] = {
        {"a closed record with a retired registration",
         [] {
             NativeSessionSnapshot record(kRecoveryRequest, StorageURL::fileURL(kRecoverySource));
             record.phase = NativeTVCSessionPhase::closed;
             // This field alone separates the record from the finished one that is deleted without
             // a step. Deleting it here would lose the registration that is still to be finalized.
             record.retiredRegistration = recoveryRegistration(kRecoveryRequest, true);
             return record;
         },
         {"finalizeRegistration"}},
        {"a mounted record",
         [] { return mountedRecoveryRecord(kRecoveryRequest); },
         {"detachImage", "unmountService", "retireRegistration", "releaseSource", "finalizeRegistration"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecoveryFixture recovery;
        recovery.operations.failing = {"finalizeRegistration"};
        recovery.write(row.record());

        EXPECT_TRUE(recovery.recover().empty());

        EXPECT_EQ(recoveryOperationCalls(recovery.operations), row.operations);
        EXPECT_TRUE(recovery.logged(kNativeRecoveryFinalizationPendingLine));
        EXPECT_FALSE(recovery.logged(kNativeRecoveryRetiredLine));
        const std::optional<NativeSessionSnapshot> stored = recovery.stored(kRecoveryRequest);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->phase, NativeTVCSessionPhase::closed);
        // The registration is kept as retired, so that a later attempt still knows what to
        // finalize, even though the phase already says closed.
        EXPECT_EQ(stored->retiredRegistration, recoveryRegistration(kRecoveryRequest, true));
        // The lock stays with this process as long as finalization is pending, in contrast to a
        // successful retirement, which lets it go.
        EXPECT_TRUE(recovery.manager->nativeRecoveryLocks().contains(kRecoveryRequest));
        EXPECT_TRUE(lockIsHeld(recovery.lockPath(kRecoveryRequest)));
        // Nothing is left mounted by now, so the pending session is not shown as a volume. Compare
        // the next test, where the cleanup stops earlier.
        EXPECT_TRUE(recovery.manager->volumes().empty());
    }
}

// When cleanup cannot finish, the user must still see the volume: recovery returns it as an eject
// failure and the manager lists it, with its session and lock kept.
TEST(NativeSessionRecovery, SessionThatWillNotRetireIsListedAsMounted) {
    struct Row {
        const char* what;
        std::function<NativeSessionSnapshot()> record;
        std::function<MountedVolume(const NativeSessionSnapshot&)> volume;
        std::string reason;
    };
    const Row rows[] = {
        {"a mounted session whose image will not detach", [] { return mountedRecoveryRecord(kRecoveryRequest); },
         [](const NativeSessionSnapshot& record) {
             MountedVolume volume;
             volume.id = kRecoveryRequest;
             volume.nativeSessionID = kRecoveryRequest;
             // The name matches the last part of the mount point, "Projects (2)", and not the
             // container's file name, "Projects.tvc".
             volume.name = "Projects (2)";
             volume.containerPath = kRecoverySource;
             volume.mountPoint = "/media/u/Projects (2)";
             volume.attachedDisk = "/dev/loop9";
             volume.readOnly = true;
             volume.nativePasswordIdentifier = record.registration->identifier;
             volume.nativeVolumes = record.volumes;
             volume.nativeGeometry = recoveryGeometry();
             return volume;
         },
         "detachImage"},
        {"a session without registration, its file name holding commas and equals signs",
         [] {
             // With no registration or volumes in the record, the name comes from the file name:
             // "Q3,draft=old.tvc" loses its extension, and the comma and the equals sign become
             // spaces, giving "Q3 draft old".
             NativeSessionSnapshot record(kRecoveryRequest, StorageURL::fileURL("/srv/a/Q3,draft=old.tvc"));
             record.phase = NativeTVCSessionPhase::mountingService;
             record.serviceURL = FakeNativeOwner::serviceMount().url;
             return record;
         },
         [](const NativeSessionSnapshot&) {
             MountedVolume volume;
             volume.id = kRecoveryRequest;
             volume.nativeSessionID = kRecoveryRequest;
             volume.name = "Q3 draft old";
             volume.containerPath = "/srv/a/Q3,draft=old.tvc";
             // No image was mounted in this phase, so the service's own mount is the one place
             // there is to show.
             volume.mountPoint = FakeNativeOwner::serviceMount().url.path();
             volume.readOnly = true;
             return volume;
         },
         PlatformError::posix(ESTALE).description()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecoveryFixture recovery;
        // Set for both rows, but the second never reports it: that session fails with ESTALE, as
        // its expected reason shows.
        recovery.operations.failing = {"detachImage"};
        const NativeSessionSnapshot record = row.record();
        recovery.write(record);
        const MountedVolume expected = row.volume(record);

        const std::vector<VolumeEjectFailure> failures = recovery.recover();

        // The volume in the failure and the one in the manager's list must be equal in all
        // compared fields, so that both describe the same entry.
        EXPECT_EQ(failures, (std::vector<VolumeEjectFailure>{{expected, row.reason}}));
        EXPECT_EQ(recovery.manager->volumes(), std::vector<MountedVolume>{expected});
        EXPECT_TRUE(recovery.manager->nativeSessions().contains(kRecoveryRequest));
        // The base name is kept under the container path, not under the session's id.
        EXPECT_EQ(recovery.manager->nativeMountBaseNames().at(expected.containerPath), expected.name);
        EXPECT_TRUE(recovery.manager->nativeRecoveryLocks().contains(kRecoveryRequest));
        EXPECT_FALSE(recovery.logged(kNativeRecoveryRetiredLine));
        // The stored phase marks the cleanup as unfinished; it must not read closed, or a later
        // launch could take the record for a finished one.
        EXPECT_EQ(recovery.stored(kRecoveryRequest)->phase, NativeTVCSessionPhase::cleanupPending);
    }
}

// The content is valid, and the inventory stays trusted; mode 0644 is what makes the later read,
// done under the lock, refuse the record. Recovery then runs no step, leaves the file alone and
// gives the lock back.
TEST(NativeSessionRecovery, RecordFailingTheLockedReadIsLeftAndItsLockLetGo) {
    RecoveryFixture recovery;
    const NativeSessionSnapshot record = mountedRecoveryRecord(kRecoveryRequest);
    recovery.write(record);
    ::chmod(recovery.recordURL(kRecoveryRequest).path().c_str(), 0644);

    EXPECT_TRUE(recovery.recover().empty());

    EXPECT_TRUE(recovery.logged(kNativeRecoveryUnvalidatedLine));
    EXPECT_TRUE(recovery.operations.calls.empty());
    EXPECT_EQ(recovery.stored(kRecoveryRequest), record);
    EXPECT_TRUE(recovery.manager->nativeRecoveryLocks().empty());
    EXPECT_FALSE(lockIsHeld(recovery.lockPath(kRecoveryRequest)));
    EXPECT_TRUE(recovery.manager->nativeRecoveryInventoryValid());
}

// One unreadable record stops recovery for the whole launch, including that of readable records
// beside it. Moving it out of the folder is what lets the next launch go on.
TEST(NativeSessionRecovery, UnreadableRecordUntrustsThisLaunchOnlyAndIsSetAside) {
    struct Row {
        const char* what;
        std::string name;
        std::function<std::string()> text;
    };
    const Row rows[] = {
        {"a foreign file name", "notes.json", [] { return mountedRecoveryRecord(kRecoveryRequest).encode(); }},
        {"a record over 65,536 bytes", kRecoveryRequest.text() + ".json",
         [] {
             std::string text = mountedRecoveryRecord(kRecoveryRequest).encode();
             // Pads with spaces to 65,537 bytes, one over the limit: a record of 1,000 bytes gets
             // 64,537 of them. The encoded text must be shorter than that, since the unsigned
             // subtraction would wrap around.
             return text.append(65537 - text.size(), ' ');
         }},
        {"a record that does not decode", kRecoveryRequest.text() + ".json", [] { return std::string("{\"phase\""); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecoveryFixture recovery;
        // A second, sound record under another request. It must survive this launch unchanged and
        // be retired at the next one.
        const NativeSessionSnapshot readable =
            mountedRecoveryRecord(kRecoverySecondRequest, true, "/srv/b/Readable.tvc");
        recovery.write(readable);
        const std::string text = row.text();
        recovery.writeFile(row.name, text);

        EXPECT_TRUE(recovery.recover().empty());

        EXPECT_FALSE(recovery.manager->nativeRecoveryInventoryValid());
        EXPECT_TRUE(recovery.logged("native TVC recovery inventory failed: "));
        EXPECT_TRUE(recovery.operations.calls.empty());
        EXPECT_EQ(recovery.stored(kRecoverySecondRequest), readable);
        EXPECT_FALSE(RecoveryFixture::names(recovery.sessions()).contains(row.name));
        // The folder lies beside the sessions folder and not inside it, so the next inventory does
        // not come across the record again.
        const std::string aside = recovery.sessions() + "-unreadable";
        const std::set<std::string> moved = RecoveryFixture::names(aside);
        ASSERT_EQ(moved.size(), 1u);
        const std::string movedName = *moved.begin();
        // The move puts a prefix before the original name, which varies from run to run; only the
        // ending is fixed, and the full name is then taken from the folder for the log check.
        EXPECT_TRUE(movedName.ends_with("Z " + row.name)) << movedName;
        EXPECT_TRUE(recovery.logged("native TVC recovery set aside unreadable record " + row.name + " as " + aside +
                                    "/" + movedName));

        recovery.relaunch();
        EXPECT_TRUE(recovery.recover().empty());
        EXPECT_TRUE(recovery.manager->nativeRecoveryInventoryValid());
        EXPECT_TRUE(recovery.logged(kNativeRecoveryRetiredLine));
        // The next launch neither cleans up nor adds to what was set aside.
        EXPECT_EQ(RecoveryFixture::names(aside), moved);
    }
}

}  // namespace
}  // namespace tessarine::testing
