/*
 * Runs the manager's eject and clean-up against fake ports and checks what is left: the volume
 * list, the leases, the log and the recorded calls. Volumes are put into the manager's list
 * directly instead of being mounted, and the answers or errors of the ports are queued before the
 * coroutine is run to its end with QCoro::waitFor. Helpers turn an eject's result into one string,
 * so success, kind and wording are compared at once. The ordering of nested volumes is tested
 * alone first, then through ejectAll. The last tests call cleanUpAfterEject directly, without an
 * unmount before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

#include "app/protection/storage_guard_client.h"
#include "app/volumes/volume_manager_eject_order.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::FakeCall;
using testing::FakeLeases;
using testing::FakeManager;
using testing::FakeMountTable;
using testing::mountedVolume;
using testing::pumpUntil;

std::string ejectLog(const VolumeManager& manager) { return manager.log().toStdString(); }
// The bracket and space anchor the text to the start of a log message, while its end stays open.
// So "ejected " finds that line for whichever mount point, but not the same word in the middle of
// another message.
bool ejectLogHas(const VolumeManager& manager, const std::string& line) {
    return ejectLog(manager).find("] " + line) != std::string::npos;
}

// "ok", or the error as "<kind>: <name>: <reason>".
QCoro::Task<std::string> ejectOutcome(VolumeManager& manager, MountedVolume volume, bool force) {
    // The volume is a parameter by value because a coroutine may outlive its caller's temporaries.
    // Starting and awaiting both happen inside the try, so an error from either becomes text. An
    // exception that is neither a MountError nor a std::exception passes through and fails the
    // test.
    try {
        QCoro::Task<> ejecting = manager.eject(std::move(volume), force);
        co_await std::move(ejecting);
    } catch (const MountError& error) {
        co_return (error.kind() == MountError::Kind::ejectFailed ? "ejectFailed: " : "other: ") + error.name() + ": " +
            error.reason();
    } catch (const std::exception& error) {
        co_return std::string("unexpected: ") + error.what();
    }
    co_return "ok";
}

std::string runEject(VolumeManager& manager, const MountedVolume& volume, bool force) {
    return QCoro::waitFor(ejectOutcome(manager, volume, force));
}

// Only the device varies between claims; the other fields are fixed, since these tests tie a file
// to a volume by file system alone.
StorageSourceAccess::Identity identityOn(uint64_t device) { return {device, 99, 0, 0}; }

TEST(OrderForEject, InnerVolumesGoFirstAndCyclesKeepTheirOrder) {
    // Every call makes a new random id, so each key has to be built once and reused; two calls
    // with the same path would give unequal keys.
    const auto key = [](const char* path) { return MountedVolumeKey{randomUuid(), path}; };
    const MountedVolumeKey a = key("/s/a.tvc"), b = key("/s/b.tvc"), c = key("/s/c.tvc"), d = key("/s/d.tvc");
    // A copy of a's file: the same identifier, another file.
    const MountedVolumeKey copy{a.id, "/s/copy of a.tvc"};
    using Table = std::map<MountedVolumeKey, std::set<MountedVolumeKey>>;
    struct Case {
        const char* name;
        std::vector<MountedVolumeKey> ids;
        // Maps a volume to those whose files lie on it, which have to be ejected before it.
        // Entries may name volumes that are not being ejected.
        Table dependents;
        std::vector<MountedVolumeKey> order;
    };
    // The expected orders follow from taking, again and again, the first input volume that waits
    // for nobody still in the input, and the next in input order when all wait. For {copy, a, b}
    // with the copy holding b: the copy waits, a goes, the copy still waits, b goes, then the
    // copy. For {a, b, d} with a and b holding each other, d goes first and the cycle keeps its
    // order. In {a, c} the absent b holds nothing back.
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"one", {a}, {{a, {b}}}, {a}},
        {"A holds B", {a, b}, {{a, {b}}}, {b, a}},
        {"A holds B holds C", {a, b, c}, {{a, {b}}, {b, {c}}}, {c, b, a}},
        {"nested, listed inner first", {c, b, a}, {{a, {b}}, {b, {c}}}, {c, b, a}},
        {"dependent not ejected", {a, c}, {{a, {b}}}, {a, c}},
        {"duplicates", {a, b, a}, {}, {a, b}},
        {"duplicates with a dependency", {a, b, a, b}, {{a, {b}}}, {b, a}},
        {"cycle in input order", {a, b}, {{a, {b}}, {b, {a}}}, {a, b}},
        {"free volume first, then the cycle", {a, b, d}, {{a, {b}}, {b, {a}}}, {d, a, b}},
        {"independent keep order", {d, c, b, a}, {{a, {}}, {b, {}}}, {d, c, b, a}},
        {"a copy is a volume of its own", {a, copy, a}, {}, {a, copy}},
        {"the copy holds B, the original nothing", {copy, a, b}, {{copy, {b}}}, {a, b, copy}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(orderForEject(test.ids, test.dependents), test.order);
    }
}

TEST(VolumeEject, SuccessLogsTheMountPointAndForgetsTheVolumeAndItsLease) {
    FakeManager fixture;
    FakeMountTable table("/media/u/a");
    FakeLeases leases(table);
    // The ports have to be set before rebuild(), and the manager reference is taken after it, so
    // that the test talks to the manager made with the table and lease fakes.
    fixture.ports = [&](VolumeManager::System& system) {
        system.host = table.host.hostPort();
        system.protection = leases.protection.protectionPort();
    };
    fixture.rebuild();
    VolumeManager& manager = *fixture.manager;
    MountedVolume volume = mountedVolume("a", "/s/a.tvc", "/media/u/a");
    manager.appendVolume(volume);
    const StorageGuardMountLease lease = testing::leaseOn(40);
    manager.storeGuardLease(volume, lease);
    // Nothing was mounted through the manager, so the mount and its active lease are entered by
    // hand. The lease id leads to the mount point, which lets the fake tell at release time
    // whether that mount is still in the table.
    table.mounted.insert(volume.mountPoint);
    leases.active[lease.lease.text()] = volume.mountPoint;

    EXPECT_EQ(runEject(manager, volume, false), "ok");
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(manager.storageGuardLeases().empty());
    EXPECT_TRUE(ejectLogHas(manager, "ejected /media/u/a"));
    EXPECT_TRUE(ejectLogHas(manager, "removed empty mount point /media/u/a"));
    // Unmounted and its folder gone; the lease went only after the mount left the table.
    EXPECT_TRUE(table.mounted.empty());
    EXPECT_EQ(table.log.count("removeEmptyDirectory"), 1u);
    EXPECT_TRUE(leases.active.empty());
    EXPECT_EQ(leases.releasedWhileMounted, std::vector<bool>{false});
    EXPECT_EQ(fixture.fake.count("busiedName"), 1u) << "the mark is looked at";
    // Not a cloud volume: no cloud records are touched.
    EXPECT_EQ(fixture.fake.count("removeCloudRegistration") + fixture.fake.count("discardToken"), 0u);
}

TEST(VolumeEject, AVolumeHoldingAnotherStorageWaitsForItAndEjectAllTakesTheInnerFirst) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    auto& fake = fixture.fake;
    // A is mounted on a file system of device 41; B's file lies on it (claim),
    // C's file too (lease only); D is elsewhere.
    MountedVolume a = mountedVolume("A", "/s/a.tvc", "/media/u/A");
    MountedVolume b = mountedVolume("B", "/media/u/A/b.tvc", "/media/u/B");
    MountedVolume c = mountedVolume("C", "/media/u/A/c.tvc", "/media/u/C");
    MountedVolume d = mountedVolume("D", "/s/d.tvc", "/media/u/D");
    for (const MountedVolume& v : {a, b, c, d}) manager.appendVolume(v);
    // A's own file lies on device 2049, but the file system mounted from it is device 41. B's
    // claim and C's lease name 41, so A has to wait for both. D's file is on 2049 as well, which
    // is no listed volume's mounted device, so D is tied to nothing.
    manager.setLocalSourceClaim(a.containerPath, identityOn(2049));
    manager.setLocalSourceClaim(b.containerPath, identityOn(41));
    manager.storeGuardLease(c, testing::leaseOn(41));
    manager.setLocalSourceClaim(d.containerPath, identityOn(2049));
    fake.mountedFilesystemDevice.setDefault([](std::string mountPoint, std::optional<std::string>) {
        static const std::map<std::string, uint64_t> devices = {
            {"/media/u/A", 41}, {"/media/u/B", 42}, {"/media/u/C", 43}, {"/media/u/D", 44}};
        return std::optional<uint64_t>(devices.at(mountPoint));
    });

    EXPECT_EQ(runEject(manager, a, false),
              "ejectFailed: A: Close the encrypted storages opened from this volume first.");
    EXPECT_EQ(fake.count("unmountAndEject"), 0u);
    EXPECT_EQ(manager.volumes().size(), 4u);

    // A mount in progress from a file on A blocks it too, once its path is claimed.
    FakeManager second;
    MountedVolume lone = mountedVolume("A", "/s/a.tvc", "/media/u/A");
    second.manager->appendVolume(lone);
    second.fake.mountedFilesystemDevice.setDefaultValue(std::optional<uint64_t>(41));
    EXPECT_EQ(runEject(*second.manager, lone, false), "ok");
    EXPECT_EQ(second.fake.count("mountedFilesystemDevice"), 0u) << "one volume and no mount: no device asked for";
    second.manager->appendVolume(lone);
    second.manager->beginMounting("/media/u/A/new.tvc", "new");
    EXPECT_EQ(runEject(*second.manager, lone, false), "ok") << "an unclaimed mount in progress holds nothing back";
    second.manager->appendVolume(lone);
    // The claim gives the pending mount a device; 41 equals the device of the volume's mount, and
    // from here on the eject is refused.
    second.manager->setLocalSourceClaim("/media/u/A/new.tvc", identityOn(41));
    EXPECT_EQ(runEject(*second.manager, lone, false),
              "ejectFailed: A: Close the encrypted storages opened from this volume first.");

    fake.clearCalls();
    const std::vector<VolumeEjectFailure> failures = QCoro::waitFor(manager.ejectAll(std::nullopt, false));
    EXPECT_TRUE(failures.empty());
    std::vector<std::string> ejected;
    for (const auto& call : fake.calls())
        if (call.member == "unmountAndEject") ejected.push_back(call.arguments.at(0));
    // A is first in the list but waits for B and C. Once C is gone, A is the first free volume in
    // list order and goes before D, although D was free from the start.
    EXPECT_EQ(ejected, (std::vector<std::string>{"/media/u/B", "/media/u/C", "/media/u/A", "/media/u/D"}));
    EXPECT_TRUE(manager.volumes().empty());
}

TEST(VolumeEject, EjectAllCollectsFailuresAndGoesOn) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    MountedVolume a = mountedVolume("A", "/s/a.tvc", "/media/u/A");
    MountedVolume b = mountedVolume("B", "/s/b.tvc", "/media/u/B");
    manager.appendVolume(a);
    manager.appendVolume(b);
    fixture.fake.unmountAndEject.pushError(PlatformError::posix(EBUSY));

    // An empty list ejects nothing, unlike std::nullopt, which takes all volumes. The single error
    // queued above must still be there for A, the first unmount of the next call.
    EXPECT_TRUE(QCoro::waitFor(manager.ejectAll(std::vector<MountedVolume>{}, false)).empty());
    const std::vector<VolumeEjectFailure> failures = QCoro::waitFor(manager.ejectAll(std::nullopt, false));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].volume, a);
    // The reason is the error's description as a person reads it.
    const std::string reason = "“A” could not be ejected. " + posixErrorText(EBUSY);
    EXPECT_EQ(failures[0].reason, reason);
    EXPECT_TRUE(ejectLogHas(manager, "eject of A failed: " + reason));
    EXPECT_EQ(manager.volumes(), std::vector<MountedVolume>{a});
}

TEST(VolumeEject, BusyVolumeFailsUnlessTheUserConfirmedTheForcedUnmount) {
    struct Case {
        const char* name;
        bool force;
        // No value means the forced unmount works, a value that it fails; a failure with an empty
        // reason gets the manager's own wording instead.
        std::optional<UnmountFailure> failed;
        std::string outcome;
        bool gone;
    };
    const std::string busy = posixErrorText(EBUSY);
    const Case cases[] = {
        {"not forced", false, std::nullopt, "ejectFailed: A: " + busy, false},
        {"forced, unmount succeeds", true, std::nullopt, "ok", true},
        {"forced, unmount fails without a reason", true, UnmountFailure{},
         "ejectFailed: A: The volume could not be force-ejected.", false},
        {"forced, unmount fails", true, UnmountFailure{"umount: target is busy"},
         "ejectFailed: A: umount: target is busy", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeManager fixture;
        VolumeManager& manager = *fixture.manager;
        MountedVolume a = mountedVolume("A", "/s/a.tvc", "/media/u/A");
        manager.appendVolume(a);
        // The normal unmount fails as busy in all rows, so the rows differ only in the consent and
        // in the answer of the forced unmount queued next. Without force that answer stays unused,
        // which the zero count below confirms.
        fixture.fake.unmountAndEject.pushError(PlatformError::posix(EBUSY));
        fixture.fake.unmountVolumeAndFolder.pushValue(test.failed);

        EXPECT_EQ(runEject(manager, a, test.force), test.outcome);
        EXPECT_EQ(manager.volumes().empty(), test.gone);
        EXPECT_TRUE(ejectLogHas(manager, "eject failed: " + busy));
        EXPECT_FALSE(ejectLogHas(manager, "ejected ")) << "only the workspace eject logs that line";
        EXPECT_EQ(ejectLogHas(manager, "normal eject failed; user confirmed diskutil unmount force"), test.force);
        // The disk tool's line for its forced unmount, then the manager's.
        EXPECT_EQ(ejectLogHas(manager, "Volume A on /media/u/A force unmounted"), test.gone);
        EXPECT_EQ(ejectLogHas(manager, "force-unmounted /media/u/A"), test.gone);
        if (test.failed && !test.failed->reason.empty()) {
            EXPECT_TRUE(ejectLogHas(manager, test.failed->reason));
        }
        if (test.force) {
            ASSERT_EQ(fixture.fake.count("unmountVolumeAndFolder"), 1u);
            for (const auto& call : fixture.fake.calls()) {
                if (call.member != "unmountVolumeAndFolder") continue;
                EXPECT_EQ(call.arguments, (std::vector<std::string>{"/media/u/A", "true"}));
            }
        } else {
            EXPECT_EQ(fixture.fake.count("unmountVolumeAndFolder"), 0u);
        }
    }
}

TEST(VolumeEject, NativeVolumesCloseThroughTheirSessionWithTheForceFlag) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    testing::FakeNativeOwner owner({.forced = true});
    const Uuid request = randomUuid();
    auto session =
        std::make_shared<VolumeManager::NativeSession>(StorageURL::fileURL("/s/n.tvc"), request, owner.hooks());
    // The session is opened before it is recorded: the mount point and the disk of the recorded
    // volume come from the open session, not from the name "n" or the path.
    QCoro::waitFor(session->open("secret", true));
    const MountedVolume native = manager.recordNativeVolume(session, "/s/n.tvc", "n", testing::leaseOn(5));
    EXPECT_EQ(native.mountPoint, "/media/u/Inner");
    EXPECT_EQ(native.attachedDisk, std::optional<std::string>("/dev/loop9"));
    ASSERT_EQ(manager.volumes().size(), 1u);

    // While the name is in this set, the fake's operation fails. The failed close has to leave the
    // volume listed, so that the same volume can be ejected again below.
    owner.failing.insert("forcedDetachImage");
    EXPECT_EQ(runEject(manager, native, true).substr(0, 18), "ejectFailed: n: fo") << "the session's error, worded";
    EXPECT_EQ(manager.volumes().size(), 1u);
    EXPECT_TRUE(manager.nativeClosing().empty()) << "a finished close leaves no close task";

    owner.failing.clear();
    const size_t before = owner.calls.size();
    EXPECT_EQ(runEject(manager, native, true), "ok");
    const std::vector<std::string> operations = owner.operationsSince(before);
    EXPECT_NE(std::find(operations.begin(), operations.end(), "forcedUnmountService"), operations.end());
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(manager.nativeSessions().empty());
    EXPECT_EQ(fixture.fake.count("unmountAndEject"), 0u);
}

// A release the protection service refuses keeps the native volume listed;
// the eject says so as an eject error whatever the client threw.
TEST(VolumeEject, ANativeVolumesRefusedReleaseIsAnEjectError) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    testing::FakeNativeOwner owner({});
    auto session =
        std::make_shared<VolumeManager::NativeSession>(StorageURL::fileURL("/s/n.tvc"), randomUuid(), owner.hooks());
    QCoro::waitFor(session->open("secret", true));
    const MountedVolume native = manager.recordNativeVolume(session, "/s/n.tvc", "n", testing::leaseOn(5));
    // One queued error fails the first eject at its release; the second finds the queue empty.
    // This error is no std::exception, so ejectOutcome would not catch it if the manager passed it
    // on unchanged.
    fixture.fake.guardRelease.pushError(StorageGuardClientFailure::timedOut);

    EXPECT_EQ(runEject(manager, native, false).substr(0, 16), "ejectFailed: n: ");
    EXPECT_EQ(manager.volumes().size(), 1u);
    EXPECT_EQ(runEject(manager, native, false), "ok") << "the next eject only releases again";
    EXPECT_TRUE(manager.volumes().empty());
}

// The image file the attach tables name, a real path so that it resolves to itself.
class AttachedImageFile {
public:
    explicit AttachedImageFile(const std::string& folder) : path_(folder + "/image.tvc") {
        std::ofstream(path_) << "x";
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(VolumeEjectCleanUp, WaitsTenStepsForTheDetachThenDetachesWhatStayedAttached) {
    struct Case {
        const char* name;
        // With 3, the first three answers contain the image and the fourth does not. 1000 is more
        // than the clean-up ever asks, so there the image never goes away by itself.
        int attachedChecks;  // checks that still find the image attached
        int32_t detachStatus;
        size_t sleeps;
        std::string line;  // "" for no detach
    };
    const Case cases[] = {
        {"gone at once", 0, 0, 0, ""},
        {"gone after three checks", 3, 0, 3, ""},
        {"gone at the final check", 10, 0, 10, ""},
        {"stays, detached", 1000, 0, 10, "detached /dev/loop3"},
        {"stays, detach fails", 1000, 1, 10, "image /dev/loop3 already gone"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeManager fixture;
        VolumeManager& manager = *fixture.manager;
        AttachedImageFile image(fixture.folder.path());
        MountedVolume volume = mountedVolume("img", image.path(), "/media/u/img");
        volume.attachedDisk = "/dev/loop3";
        manager.appendVolume(volume);
        int checks = 0;
        fixture.fake.attachedImages.setDefault([&] {
            // Another image is attached throughout, so an answer that is merely not empty must not
            // count as this image.
            std::vector<AttachedImage> images{{std::string("/other.img"), std::string("/dev/loop1"), {}, {}}};
            if (checks++ < test.attachedChecks) images.push_back({image.path(), std::string("/dev/loop3"), {}, {}});
            return images;
        });
        // A non-zero status is not an error for the clean-up: it logs the device as already gone
        // and ends normally.
        fixture.fake.detachImage.pushValue(DiskToolAnswer{test.detachStatus, ""});

        QCoro::waitFor(manager.cleanUpAfterEject(volume));
        EXPECT_TRUE(manager.volumes().empty());
        EXPECT_EQ(fixture.fake.count("sleep"), test.sleeps);
        for (const auto& sleep : fixture.fake.clock.sleeps()) EXPECT_EQ(sleep, 300ms);
        // The wait ends at the first check that misses the image, or after ten; one more check
        // follows. For 3: three hits, one miss and the final one, 5 in all. For 0: one miss and
        // the final one, 2. For 10 and for 1000: ten hits and the final one, 11; only that final
        // answer separates them, so 10 needs no detach.
        EXPECT_EQ(checks, static_cast<int>(std::min<size_t>(test.attachedChecks, 10) + 1 + (test.attachedChecks < 10)))
            << "up to ten checks, then one more";
        EXPECT_EQ(fixture.fake.count("detachImage"), test.line.empty() ? 0u : 1u);
        if (!test.line.empty()) {
            EXPECT_TRUE(ejectLogHas(manager, test.line));
            for (const auto& call : fixture.fake.calls()) {
                if (call.member == "detachImage") {
                    EXPECT_EQ(call.arguments, (std::vector<std::string>{"/dev/loop3", "false", "20s"}));
                }
            }
        }
        EXPECT_EQ(fixture.fake.count("removeEmptyDirectory"), 0u) << "an image's mount point is the tool's";
    }
}

// A failed release is whatever the port throws: the protection client's own
// failures are no std::exception.
TEST(VolumeEjectCleanUp, CloudVolumesDropTheirRecordsAndAFailedReleaseKeepsTheLease) {
    const std::vector<std::function<void(testing::FakeSystem&)>> failures = {
        [](testing::FakeSystem& fake) { fake.guardRelease.pushError(PlatformError::posix(EIO)); },
        [](testing::FakeSystem& fake) { fake.guardRelease.pushError(StorageGuardClientFailure::invalidReply); },
    };
    for (size_t row = 0; row < failures.size(); ++row) {
        SCOPED_TRACE(row);
        FakeManager fixture;
        VolumeManager& manager = *fixture.manager;
        MountedVolume cloud = mountedVolume("k", "Dropbox: k", "/media/u/k");
        cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::dropbox, "acct", "file-1", "k.tvc", 10};
        manager.appendVolume(cloud);
        const StorageGuardMountLease lease = testing::leaseOn(9);
        manager.storeGuardLease(cloud, lease);
        failures[row](fixture.fake);

        // The failed release must not come out of this call: the volume still leaves the list and
        // the other steps still run.
        QCoro::waitFor(manager.cleanUpAfterEject(cloud));
        EXPECT_TRUE(manager.volumes().empty());
        // Each port on its own: the mount point's folder, both cloud records of
        // this volume, one release.
        const std::vector<FakeCall> expectedRecords = {{"removeCloudRegistration", {cloud.id.text()}},
                                                       {"discardToken", {cloud.id.text()}}};
        EXPECT_EQ(fixture.fake.count("removeEmptyDirectory"), 1u);
        for (const FakeCall& expected : expectedRecords) {
            const std::vector<FakeCall> calls = fixture.fake.calls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), expected), 1) << expected.member;
        }
        EXPECT_EQ(fixture.fake.count("guardRelease"), 1u);
        // The volume is gone, but its lease stays stored under the volume's key; at() would throw
        // if it had been dropped.
        EXPECT_EQ(manager.storageGuardLeases().at(cloud.key()), lease);
        EXPECT_TRUE(ejectLogHas(
            manager,
            "guard release awaits native mount reconciliation; no global disable or lease revocation was performed"));
    }
}

}  // namespace
}  // namespace tessarine
