/*
 * Drives the live steps of a native session through its bound hooks and watches their effects from
 * outside. A volume manager over fake ports stands behind the hooks: the fakes count lease
 * releases and note the stages reported to the checkpoint, and both can be told to fail. The
 * session cells are shared between test and hooks, so a test can put a transport image there and
 * see whether a detach took it away. The detach tests add a memory record store, whose items
 * decide whether the detach may go ahead.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "app/volumes/native/native_transport_image.h"
#include "app/volumes/native/route/bound_native_session_hooks.h"
#include "app/volumes/system/live_native_session_operations.h"
#include "app/volumes/volume_manager.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "tests/app/records/records_test_support.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/fake_ports.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

using testing::errorCodeOf;
using testing::outcomeOf;

// The hooks under test with what they stand on. The port handlers capture this, so an instance has
// to stay where it was built. The fakes are declared ahead of the manager and the hooks and so
// outlive both, as members are destroyed in reverse order.
struct Bound {
    explicit Bound(bool blockTransport, std::function<void(NativeSessionBinding&)> shape = {}) {
        VolumeManager::System system;
        // The count goes up before the throw, so a release that fails still shows as tried: the
        // failing case below expects one release together with EIO.
        protection.guardRelease.setDefault([this](StorageGuardMountLease) {
            ++releases;
            if (releaseFails) throw PlatformError::posix(EIO);
        });
        system.protection = protection.protectionPort();
        // Notes the stage before it may throw. Both failure flags are read when the handler runs,
        // so a test can set them after construction.
        native.nativeCheckpoint.setDefault([this](std::string stage, Uuid) {
            stages.push_back(stage);
            if (checkpointFails) throw PlatformError::posix(EIO);
        });
        system.native = native.nativePort();
        system.host = host.hostPort();
        manager = std::make_unique<VolumeManager>(std::move(system), nullptr);
        auto binding = std::make_shared<NativeSessionBinding>();
        binding->url = StorageURL::fileURL("/srv/a.tvc");
        binding->blockTransport = blockTransport;
        binding->lease = StorageGuardMountLease{};
        // The binding starts out with a lease; shape can take it away or set other fields before
        // the hooks are made.
        if (shape) shape(*binding);
        hooks =
            std::make_unique<BoundNativeSessionHooks>(operations, NativeSessionContext{manager.get(), binding, cells});
    }
    int releases = 0;
    bool releaseFails = false;
    std::vector<std::string> stages;  // reported to the checkpoint
    bool checkpointFails = false;
    std::shared_ptr<NativeSessionCells> cells = std::make_shared<NativeSessionCells>();
    testing::FakeCallLog calls;
    testing::FakeProtectionPort protection{calls};
    testing::FakeNativeRoutePort native{calls};
    testing::FakeMountHostPort host{calls};
    std::unique_ptr<VolumeManager> manager;
    std::shared_ptr<LiveNativeSessionOperations> operations = std::make_shared<LiveNativeSessionOperations>();
    std::unique_ptr<BoundNativeSessionHooks> hooks;
};

// The block flag reaches the hooks through the binding, and the transport pair must follow it in
// both directions, while the other steps are there on either route.
TEST(LiveNativeSessionOperations, EveryOptionalStepIsThereAndTheTransportPairOnlyForBlockTransport) {
    for (const bool block : {false, true}) {
        SCOPED_TRACE(block ? "block transport" : "path route");
        Bound bound(block);
        const BoundNativeSessionHooks& h = *bound.hooks;
        EXPECT_TRUE(h.hasRecoverRegistration() && h.hasFinalizeRegistration());
        EXPECT_TRUE(h.hasForcedTeardown()) << "a forced close must find its entries";
        EXPECT_TRUE(bound.operations->hasImageVolumes());
        EXPECT_EQ(h.hasTransport(), block);
    }
}

// A mount's lease goes back with its volume's close, not with its session;
// a session asked to return its own lease does, and fails when it cannot.
TEST(LiveNativeSessionOperations, OnlyASessionAskedToReturnItsLeaseReleasesIt) {
    // releaseLease and leaseBound shape the binding, releaseFails the fake port; releases and
    // error are what must come out, with 0 for a step that completes.
    struct Case {
        const char* name;
        bool releaseLease;
        bool leaseBound;
        bool releaseFails;
        int releases;
        int error;
    };
    const Case cases[] = {
        {"a mount's session with its lease bound", false, true, false, 0, 0},
        {"asked, lease bound", true, true, false, 1, 0},
        {"asked, no lease", true, false, false, 0, 0},
        {"asked, the protection service fails", true, true, true, 1, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bound bound(false, [&](NativeSessionBinding& binding) {
            binding.releaseLease = c.releaseLease;
            if (!c.leaseBound) binding.lease.reset();
        });
        bound.releaseFails = c.releaseFails;
        EXPECT_EQ(errorCodeOf(outcomeOf(bound.hooks->releaseSource())), c.error);
        EXPECT_EQ(bound.releases, c.releases);
        EXPECT_TRUE(bound.stages.empty()) << "releasing the source reports no stage";
    }
}

// The request is parsed from lower case and logged in upper case. One log takes the lines of all
// three phases, so matching its end checks the line just added and not an earlier one.
TEST(LiveNativeSessionOperations, TheStageLineNamesThePhase) {
    Bound bound(false);
    const Uuid request = *Uuid::parse("6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8");
    const std::pair<NativeTVCSessionPhase, const char*> phases[] = {
        {NativeTVCSessionPhase::registering, "registering"},
        {NativeTVCSessionPhase::closingTransportImage, "closingTransportImage"},
        {NativeTVCSessionPhase::cleanupPending, "cleanupPending"},
    };
    for (const auto& [phase, name] : phases) {
        NativeSessionSnapshot snapshot(request, StorageURL::fileURL("/srv/a.tvc"));
        snapshot.phase = phase;
        bound.hooks->changed(snapshot);
        EXPECT_TRUE(bound.manager->log().toStdString().ends_with(
            std::string("] native TVC request=6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8 stage=") + name));
    }
}

// The transport detach over a hand-over store of the test's own: the session
// hands no image, so the cell's is detached. It was attached in an earlier
// boot, so its detach only retires its records and touches no device.
struct TransportDetach {
    TransportDetach() {
        // The registration belongs to the user running the test, and now lies within its lifetime:
        // it was created 1 before now and expires 300 after that, which leaves 299.
        registration.owner = uint32_t(::getuid());
        registration.createdAt = ReferenceDate::now().adding(-1);
        registration.expiresAt = registration.createdAt.adding(300);
        // The extension's hand-over is closed.
        addItem(handover::kClosedService, registration.requestID.text(), registration.encode());
        bound.cells->transportImage = image;
    }
    // The store is used on a thread of its own. Waiting with get() means the item is there on
    // return, passes on an exception from the store, and keeps the captured references alive for
    // as long as the thread needs them.
    void addItem(std::string_view service, std::string account, std::string text) {
        std::async(std::launch::async, [&] { store.items().add(service, account, recordstest::bytesOf(text)); }).get();
    }
    void removeItem(std::string_view service, std::string account) {
        std::async(std::launch::async, [&] { store.items().remove(service, account); }).get();
    }
    // Passes no image, which leaves the one in the cell as the only one to detach. The result is 0
    // on success, otherwise the error's code.
    int detach() { return errorCodeOf(outcomeOf(bound.hooks->detachTransport(std::nullopt, registration))); }
    bool retiredAnEarlierBootsImage() const {
        return bound.manager->log().toStdString().find(kTransportPreviousBootLine) != std::string::npos;
    }

    recordstest::ScopedRecordsStore store{recordstest::StoreKind::memory};
    Bound bound{true};
    SectorProbeRegistration registration = testing::nativeRegistrationFor(randomUuid());
    // The random boot identifier cannot be expected to match the running boot, which is what marks
    // this image as one from an earlier boot.
    NativeTVCTransportImage image{"/dev/loop7", StorageURL::fileURL("/srv/a.tvc"), 7, randomUuid()};
    // Built from the image's device name, number and boot identifier, so it has to be declared
    // after the image. Its block key is the account under which a binding of that device is
    // stored.
    SectorProbeBlockIdentity identity{"loop7", 7, *image.bootSessionUUID};
};

TEST(LiveNativeSessionOperations, AFailedTransportDetachKeepsTheImageForTheRetry) {
    TransportDetach t;
    // Another registration's binding of the device stops the detach.
    SectorProbeRegistration other = t.registration;
    // The copy differs in its request alone, which is enough to make the binding another
    // registration's.
    other.requestID = randomUuid();
    t.addItem(handover::kBlockService, t.identity.blockKey(), SectorProbeBlockBinding{1, t.identity, other}.encode());
    EXPECT_NE(t.detach(), 0);
    // After the refusal the cell still holds the same image, no stage was reported and no records
    // were retired, so nothing is half done.
    EXPECT_EQ(t.bound.cells->transportImage, std::optional<NativeTVCTransportImage>(t.image));
    EXPECT_TRUE(t.bound.stages.empty());
    EXPECT_FALSE(t.retiredAnEarlierBootsImage());

    // With the foreign binding gone the same call goes through, which shows that the binding was
    // what stopped it.
    t.removeItem(handover::kBlockService, t.identity.blockKey());
    EXPECT_EQ(t.detach(), 0);
    EXPECT_TRUE(t.retiredAnEarlierBootsImage()) << "the retry detaches the image the cell kept";
    EXPECT_FALSE(t.bound.cells->transportImage);
    EXPECT_EQ(t.bound.stages, std::vector<std::string>{"transport-detached"});
}

// Fixes the order of the last steps: the cell is emptied before the checkpoint is told. The caller
// gets the checkpoint's EIO although the image is already retired.
TEST(LiveNativeSessionOperations, AFailingCheckpointAfterTheTransportDetachLeavesTheCellEmpty) {
    TransportDetach t;
    t.bound.checkpointFails = true;
    EXPECT_EQ(t.detach(), EIO);
    EXPECT_TRUE(t.retiredAnEarlierBootsImage());
    EXPECT_FALSE(t.bound.cells->transportImage) << "the detach is done; a retry must not find the image again";
}

}  // namespace
}  // namespace tessarine
