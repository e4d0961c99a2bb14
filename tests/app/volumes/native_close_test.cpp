/*
 * Checks how a manager lists an opened native session as a mounted volume and how it closes that
 * session again. OpenNative opens a session over a fake owner, record() hands it to the manager,
 * and closeNow() runs the close and turns its end into a short text. The tests then compare the
 * manager's volumes, sessions, leases, claims and log with the calls the fakes counted. The
 * session has to close before the manager touches the mark, the lease or the list, so a failure
 * leaves enough in place for another try.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "sector/tvc_sector_geometry.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using testing::FakeManager;
using testing::FakeNativeOwner;
using testing::InjectedFailure;
using testing::NativeSessionHookScripts;
using testing::ScriptedNativeSessionHooks;

// The bytes of a default geometry as JSON, the form in which a registration carries it, so that
// recording the volume can decode them.
std::vector<uint8_t> geometryJSON() {
    TVCSectorGeometry geometry;
    const std::string text = nlohmann::json(geometry).dump();
    return {text.begin(), text.end()};
}

// "ok", or "errno <n>" of a platform error, or "<kind>: <what>".
QCoro::Task<std::string> closeOutcome(VolumeManager& manager, MountedVolume volume, bool force) {
    // The volume is a copy in the coroutine's frame, while the manager must outlive the wait. An
    // exception of another type is not turned into text and reaches the test.
    try {
        QCoro::Task<> closing = manager.closeNativeSession(std::move(volume), force);
        co_await std::move(closing);
    } catch (const PlatformError& error) {
        co_return "errno " + std::to_string(error.errorCode());
    } catch (const InjectedFailure& error) {
        co_return std::string("injected: ") + error.what();
    } catch (const MountError& error) {
        co_return "mount error: " + error.reason();
    }
    co_return "ok";
}

// Blocks until the close has ended, so the state can be checked right after the call.
std::string closeNow(VolumeManager& manager, const MountedVolume& volume, bool force = false) {
    return QCoro::waitFor(closeOutcome(manager, volume, force));
}

// Counts the log lines of finished closes, which tells a completed close from one that failed or
// had nothing to do.
size_t closedLines(const VolumeManager& manager) {
    const std::string log = manager.log().toStdString();
    size_t count = 0;
    for (size_t at = log.find("closed native TVC "); at != std::string::npos;
         at = log.find("closed native TVC ", at + 1))
        ++count;
    return count;
}

// A manager holding one opened session of the fake owner, whose
// registration the test may shape before the open.
struct OpenNative {
    // An empty `shape` leaves the fake owner's registration as it is; the wrapper below tests for
    // that before calling it.
    explicit OpenNative(std::function<void(SectorProbeRegistration&)> shape = {})
        : owner({.finalize = true, .forced = true}) {
        NativeSessionHookScripts hooks = owner.scripts();
        // The original hook is copied before it is replaced; otherwise the wrapper would call
        // itself.
        auto registering = hooks.registerSource;
        // Captures by value, because the hooks move into the session and are called after this
        // constructor's locals could be gone.
        hooks.registerSource = [registering, shape](std::string password,
                                                    Uuid requestID) -> QCoro::Task<SectorProbeRegistration> {
            SectorProbeRegistration registration = co_await registering(std::move(password), requestID);
            if (shape) shape(registration);
            co_return registration;
        };
        session = std::make_shared<VolumeManager::NativeSession>(
            StorageURL::fileURL("/s/n.tvc"), randomUuid(),
            std::make_unique<ScriptedNativeSessionHooks<SectorProbeRegistration>>(std::move(hooks)));
        // The open is finished before the constructor returns, so tests start with a registration
        // and mounted volumes.
        QCoro::waitFor(session->open("secret", true));
    }
    // Can be called again: it records the same session under the same path, and the volume keeps
    // its ID.
    MountedVolume record(std::optional<StorageGuardMountLease> lease = std::nullopt) {
        return fixture.manager->recordNativeVolume(session, "/s/n.tvc", "n", std::move(lease));
    }

    // Declared first and so destroyed last, after the manager and the session that may both still
    // use the owner's hooks.
    FakeNativeOwner owner;
    FakeManager fixture;
    std::shared_ptr<VolumeManager::NativeSession> session;
};

// The mark and the geometry are independent of each other: each may be absent from the volume
// without stopping the recording.
TEST(NativeVolumeRecord, FillsTheVolumeFromTheSessionsRegistration) {
    struct Case {
        const char* name;
        std::optional<std::string> mark;
        std::vector<uint8_t> geometry;
        bool geometryDecoded;
    };
    // The bytes 1, 2, 3 of the last row do not parse as JSON. The volume is recorded all the same,
    // just without a geometry.
    const Case cases[] = {
        {"mark and geometry", "host-1", geometryJSON(), true},
        {"no mark", std::nullopt, geometryJSON(), true},
        {"geometry that is not geometry JSON", "host-1", {1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenNative open([&](SectorProbeRegistration& r) {
            r.ownedBusyMark = c.mark;
            r.geometry = c.geometry;
        });
        const MountedVolume volume = open.record();
        const auto& registration = *open.session->snapshot().registration;
        EXPECT_EQ(volume.inUseMark, c.mark);
        EXPECT_EQ(volume.nativePasswordIdentifier, std::optional<Uuid>(registration.identifier));
        EXPECT_EQ(volume.nativeGeometry.has_value(), c.geometryDecoded);
        // Volume and session share one ID, which is how a later close finds the session for a
        // volume.
        EXPECT_EQ(volume.nativeSessionID, std::optional<Uuid>(volume.id));
        EXPECT_EQ(volume.mountPoint, "/media/u/Inner");
    }
}

// Recorded before its open registered anything: no mount point, read-only,
// and nothing that only a registration gives.
TEST(NativeVolumeRecord, ASessionWithoutRegistrationOrVolumesGivesABareReadOnlyVolume) {
    FakeNativeOwner owner({});
    FakeManager fixture;
    auto session =
        std::make_shared<VolumeManager::NativeSession>(StorageURL::fileURL("/s/n.tvc"), randomUuid(), owner.hooks());
    const MountedVolume volume = fixture.manager->recordNativeVolume(session, "/s/n.tvc", "n", std::nullopt);
    EXPECT_EQ(volume.mountPoint, "");
    EXPECT_TRUE(volume.readOnly);
    EXPECT_FALSE(volume.attachedDisk);
    EXPECT_FALSE(volume.inUseMark);
    EXPECT_FALSE(volume.nativePasswordIdentifier);
    EXPECT_FALSE(volume.nativeGeometry);
    EXPECT_EQ(volume.nativeSessionID, std::optional<Uuid>(volume.id));
    // A recording without a lease must not leave an empty entry among the held ones.
    EXPECT_TRUE(fixture.manager->storageGuardLeases().empty());
}

// A container's base name stays reserved while a mounted volume uses it.
TEST(NativeVolumeRecord, TheBaseNameOfAMountedContainerStaysReserved) {
    // Both names are reserved, but only "/s/n.tvc" gets a volume. Releasing both then drops "free"
    // and keeps "n".
    OpenNative open;
    VolumeManager& manager = *open.fixture.manager;
    manager.reserveNativeMountBaseName("/s/n.tvc", "n");
    manager.reserveNativeMountBaseName("/s/free.tvc", "free");
    open.record();
    manager.releaseNativeMountBaseName("/s/n.tvc");
    manager.releaseNativeMountBaseName("/s/free.tvc");
    EXPECT_EQ(manager.nativeMountBaseNames(), (std::map<std::string, std::string>{{"/s/n.tvc", "n"}}));
}

TEST(NativeVolumeRecord, RecordedAgainTheVolumeMovesToTheEnd) {
    OpenNative open;
    const MountedVolume first = open.record();
    MountedVolume other = first;
    other.id = randomUuid();
    // Without a session ID the second volume is unrelated to the session, so recording again must
    // leave it alone.
    other.nativeSessionID.reset();
    other.containerPath = "/s/other.tvc";
    open.fixture.manager->appendVolume(other);
    // The list goes from first, other to other, first: the old entry is replaced, so there are
    // still two volumes and not three.
    open.record();
    ASSERT_EQ(open.fixture.manager->volumes().size(), 2u);
    EXPECT_EQ(open.fixture.manager->volumes().back().id, first.id);
    open.fixture.manager->releaseNativeMountBaseName("/s/n.tvc");
}

TEST(NativeClose, WithoutASessionAListedVolumeIsStaleAndAnUnlistedOneIsDone) {
    FakeManager fixture;
    MountedVolume volume;
    volume.id = randomUuid();
    // The volume names a session that this manager does not hold.
    volume.nativeSessionID = volume.id;
    volume.name = "n";
    volume.containerPath = "/s/n.tvc";
    // Not listed and without a session means there is nothing left to close. That counts as
    // success but writes no closing line.
    EXPECT_EQ(closeNow(*fixture.manager, volume), "ok");
    EXPECT_EQ(closedLines(*fixture.manager), 0u);
    fixture.manager->appendVolume(volume);
    // A listed volume whose session is gone cannot be closed properly, so the close reports ESTALE
    // and keeps the entry instead of dropping it silently.
    EXPECT_EQ(closeNow(*fixture.manager, volume), "errno " + std::to_string(ESTALE));
    EXPECT_EQ(fixture.manager->volumes().size(), 1u);
}

TEST(NativeClose, ClearsTheOwnedMarkOnlyWhenTheRegistrationHasOne) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "unmarked");
        OpenNative open([&](SectorProbeRegistration& r) {
            if (marked) r.ownedBusyMark = "host-1";
        });
        const MountedVolume volume = open.record();
        EXPECT_EQ(closeNow(*open.fixture.manager, volume), "ok");
        // The fake's "probe" call stands for work on the mark; it must occur with a mark and stay
        // out without one.
        EXPECT_EQ(open.fixture.fake.count("probe") > 0, marked);
        EXPECT_EQ(open.fixture.fake.count("guardRelease"), 0u) << "no lease, no protection service";
        EXPECT_TRUE(open.fixture.manager->volumes().empty());
        EXPECT_TRUE(open.fixture.manager->nativeSessions().empty());
        EXPECT_NE(open.fixture.manager->log().toStdString().find(
                      "] closed native TVC n; image/service/context/source retired"),
                  std::string::npos);
    }
}

TEST(NativeClose, AFailedLeaseReleaseKeepsTheVolumeAndTheNextCloseOnlyFinishes) {
    OpenNative open([](SectorProbeRegistration& r) { r.ownedBusyMark = "host-1"; });
    VolumeManager& manager = *open.fixture.manager;
    const MountedVolume volume = open.record(testing::leaseOn(5));
    manager.setLocalSourceClaim("/s/n.tvc", {5, 12, 0, 0});
    // Fails one release only; the second close finds the guard answering again.
    open.fixture.fake.guardRelease.pushError(PlatformError::posix(EIO));

    // The session itself is closed by now, but the volume, session, lease and claim all stay, so a
    // second close can still find what it has to finish.
    EXPECT_EQ(closeNow(manager, volume), "errno " + std::to_string(EIO));
    EXPECT_EQ(manager.volumes().size(), 1u);
    EXPECT_EQ(manager.nativeSessions().size(), 1u);
    EXPECT_EQ(manager.storageGuardLeases().size(), 1u);
    EXPECT_EQ(manager.localSourceClaims().size(), 1u);
    EXPECT_EQ(closedLines(manager), 0u);
    EXPECT_TRUE(manager.nativeClosing().empty()) << "a later eject starts afresh";
    // Kept to show that the second close does not go back to the mark.
    const size_t probes = open.fixture.fake.count("probe");

    // Marks where the second close begins in the owner's call list, so that the steps of the first
    // one are not counted.
    const size_t before = open.owner.calls.size();
    EXPECT_EQ(closeNow(manager, volume), "ok");
    for (const std::string& call : open.owner.operationsSince(before))
        EXPECT_EQ(call, "finalizeRegistration") << "a closed session only finishes";
    EXPECT_EQ(open.fixture.fake.count("probe"), probes) << "the retired registration holds no mark";
    // One failed and one successful release.
    EXPECT_EQ(open.fixture.fake.count("guardRelease"), 2u);
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(manager.storageGuardLeases().empty());
    EXPECT_TRUE(manager.localSourceClaims().empty());
    EXPECT_EQ(closedLines(manager), 1u);
}

TEST(NativeClose, RemovesEveryVolumeOfTheSessionAndLeavesOthers) {
    OpenNative open;
    VolumeManager& manager = *open.fixture.manager;
    const MountedVolume volume = open.record();
    // The copy keeps the session ID and so belongs to the same session, although its path differs.
    // The other volume below loses that ID and has to survive.
    MountedVolume copy = volume;
    copy.containerPath = "/s/copy.tvc";
    manager.appendVolume(copy);
    MountedVolume other = volume;
    other.id = randomUuid();
    other.nativeSessionID.reset();
    other.containerPath = "/s/other.tvc";
    manager.appendVolume(other);
    EXPECT_EQ(closeNow(manager, volume), "ok");
    ASSERT_EQ(manager.volumes().size(), 1u);
    EXPECT_EQ(manager.volumes().front().id, other.id);
}

TEST(NativeClose, AFailedSessionCloseTouchesNothing) {
    OpenNative open([](SectorProbeRegistration& r) { r.ownedBusyMark = "host-1"; });
    VolumeManager& manager = *open.fixture.manager;
    const MountedVolume volume = open.record(testing::leaseOn(5));
    // The session's own teardown fails at the image, before the manager begins its part. The mark,
    // the lease and the listed volume must stay, because the image may still be in use.
    open.owner.failing.insert("detachImage");
    EXPECT_EQ(closeNow(manager, volume), "injected: detachImage");
    EXPECT_EQ(open.fixture.fake.count("probe"), 0u);
    EXPECT_EQ(open.fixture.fake.count("guardRelease"), 0u);
    EXPECT_EQ(manager.volumes().size(), 1u);
    EXPECT_EQ(manager.nativeSessions().size(), 1u);
    EXPECT_EQ(closedLines(manager), 0u);
}

}  // namespace
}  // namespace tessarine
