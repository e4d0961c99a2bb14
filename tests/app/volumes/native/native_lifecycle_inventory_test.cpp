// The lifecycle owner's inventory of a session graph on the simulated disk
// world: what counts as still in use, what as gone, and what is uncertain.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/volumes/native/native_lifecycle_inventory.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_lifecycle_inventory.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/simulated_disk_host.h"

namespace tessarine::testing {
namespace {

using InventoryVolume = SimulatedDiskWorld::InnerVolume;

// One session whose decrypted image is attached from its raw service volume.
struct InventoryBench {
    SimulatedDiskWorld world;
    NativeSnapshot snapshot;
    std::string service;
    std::string device;
    std::vector<std::string> presentVolumes;  // by device
    // Empty means that the lookup finds no raw service mount.
    std::optional<NativeTVCServiceMount> serviceMount;
    std::optional<SectorProbeRegistration> intent;
    std::vector<RawServiceMountQuery> queries;
    std::vector<Uuid> intentLoads;

    // Builds a record whose parts agree with each other and with the world, but with nothing
    // mounted: presentVolumes is empty and the one partition has no mount point. Unchanged, this
    // graph answers 0, so each case shows the effect of its own change.
    InventoryBench() {
        const Uuid request = randomUuid();
        service = "/media/u/Tessarine RAW " + request.text();
        snapshot = NativeSnapshot(request, StorageURL::fileURL("/data/c.tvc"));
        snapshot.phase = NativePhase::mounted;
        snapshot.registration = nativeRegistrationFor(request);
        snapshot.serviceURL = StorageURL::fileURL(service);
        snapshot.serviceIdentity = NativeTVCServiceIdentity{42, "/data/c.tvc"};
        // The world picks the device name, so the recorded volume is derived from it as device
        // plus "p1".
        device = world.attach(service + "/disk.raw", 1 << 20, true);
        snapshot.image = NativeTVCImage{device, StorageURL::fileURL(service + "/disk.raw"), std::nullopt, std::nullopt,
                                        std::nullopt};
        snapshot.volumes = {NativeTVCVolume{device + "p1", "U1", "ext4", StorageURL::fileURL(service + "/Data")}};
        world.setInnerVolumes(device, {InventoryVolume{"Linux Filesystem", "ext4", "U1", std::nullopt}});
    }

    // The scripts capture this bench by pointer, so it must outlive the fake that runs them. Their
    // answers are read at call time, which lets a case change the bench after it was built.
    FakeNativeLifecycleInventory::Scripts operations() {
        FakeNativeLifecycleInventory::Scripts o;
        o.volumePresent = [this](NativeTVCVolume volume) -> QCoro::Task<bool> {
            co_return std::find(presentVolumes.begin(), presentVolumes.end(), volume.device) != presentVolumes.end();
        };
        o.findServiceMount = [this](RawServiceMountQuery query) {
            queries.push_back(query);
            return serviceMount;
        };
        o.loadIntent = [this](Uuid requestID) {
            intentLoads.push_back(requestID);
            return intent;
        };
        // Accepts any image, so an ESTALE in the cases below does not come from this check.
        o.checkImageIdentity = [](NativeTVCImage) {};
        return o;
    }

    // 1 in use, 0 not, else minus the POSIX code it threw.
    int inventory() {
        bool inUse = false;
        SimulatedDiskHost host(world);
        FakeNativeLifecycleInventory fake(operations());
        auto run = [&]() -> QCoro::Task<void> { inUse = co_await retireNativeLifecycle(host, fake, snapshot); };
        const std::exception_ptr failure = outcomeOf(run());
        if (!failure) return inUse ? 1 : 0;
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& error) {
            return -error.errorCode();
        }
    }
};

}  // namespace

// An uncertain state must end in an error and not in "not in use", because a wrong 0 would let the
// session be dropped while a volume is still mounted. Two images at one path, a changed device and
// a failing tool therefore all expect a negative code.
TEST(NativeLifecycleInventory, AnswersInUseGoneOrUncertainForEachStateOfTheGraph) {
    struct Case {
        const char* name;
        std::function<void(InventoryBench&)> arrange;
        int answer;  // 1 in use, 0 not, -code
    };
    const auto mountedPartition = InventoryVolume{"Linux Filesystem", "ext4", "U1", "/media/u/elsewhere"};
    const auto unmountedPartition = InventoryVolume{"Linux Filesystem", "ext4", "U2", std::nullopt};
    const std::vector<Case> cases = {
        {"recorded volume present", [](InventoryBench& b) { b.presentVolumes = {b.device + "p1"}; }, 1},
        {"nothing mounted", nullptr, 0},
        {"one partition mounted after an unmounted one",
         [&](InventoryBench& b) {
             // The unmounted partition comes first, so a search that stopped at the first
             // partition would wrongly answer 0.
             b.world.setInnerVolumes(b.device, {unmountedPartition, mountedPartition});
         },
         1},
        {"no registration and no intent",
         [](InventoryBench& b) {
             // A partition is mounted and the answer is still 0: with no registration in the
             // record and no stored intent, the image is not looked into.
             b.snapshot.registration.reset();
             b.world.setInnerVolumes(b.device, {InventoryVolume{"Linux Filesystem", "ext4", "U1", "/media/u/x"}});
         },
         0},
        {"only a retired registration",
         [&](InventoryBench& b) {
             // std::exchange moves the registration out and leaves the old field empty, so only
             // the retired one can lead to the answer.
             b.snapshot.retiredRegistration = std::exchange(b.snapshot.registration, std::nullopt);
             b.world.setInnerVolumes(b.device, {mountedPartition});
         },
         1},
        {"the intent stands in for the registration",
         [&](InventoryBench& b) {
             b.intent = std::exchange(b.snapshot.registration, std::nullopt);
             b.world.setInnerVolumes(b.device, {mountedPartition});
         },
         1},
        {"no image and no service volume", [](InventoryBench& b) { b.snapshot.image.reset(); }, 0},
        {"no image, the service volume's disk.raw attached with a mounted partition",
         [&](InventoryBench& b) {
             // With no image in the record, disk.raw has to be found through the service mount,
             // which must carry the recorded identity.
             b.snapshot.image.reset();
             b.serviceMount = NativeTVCServiceMount{StorageURL::fileURL(b.service), *b.snapshot.serviceIdentity};
             b.world.setInnerVolumes(b.device, {mountedPartition});
         },
         1},
        {"image no longer attached", [](InventoryBench& b) { b.world.detachOutside(b.device); }, 0},
        {"two images at the raw path",
         [](InventoryBench& b) { b.world.attach(b.service + "/disk.raw", 1 << 20, true); }, -ESTALE},
        {"attached on another device than recorded",
         [](InventoryBench& b) {
             b.world.detachOutside(b.device);
             // This attach takes up the device that was just freed, so disk.raw lands on another
             // one and no longer matches the record.
             b.world.attach("/data/other", 1 << 20, true);
             const std::string moved = b.world.attach(b.service + "/disk.raw", 1 << 20, true);
             b.world.setInnerVolumes(moved, {InventoryVolume{"Linux Filesystem", "ext4", "U1", "/media/u/x"}});
         },
         -ESTALE},
        {"no partitions", [](InventoryBench& b) { b.world.setInnerVolumes(b.device, {}); }, 0},
        {"the disk info fails", [](InventoryBench& b) { b.world.failNextDiskCall("disk info"); }, -EIO},
        {"the disk listing fails", [](InventoryBench& b) { b.world.failNextDiskCall("list disks"); }, -EIO},
        {"image tool fails", [](InventoryBench& b) { b.world.failNextListing(); }, -EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryBench bench;
        if (c.arrange) c.arrange(bench);
        EXPECT_EQ(bench.inventory(), c.answer);
    }
}

// Checks the order of the lookups by what was left unasked. A recorded volume that is present
// settles the answer before the disk tools or the mount table are used.
TEST(NativeLifecycleInventory, APresentVolumeAnswersWithoutAnyToolAndTheLookupsAskOnlyWhatTheRecordHolds) {
    InventoryBench present;
    present.presentVolumes = {present.device + "p1"};
    EXPECT_EQ(present.inventory(), 1);
    EXPECT_TRUE(present.world.calls().empty());
    EXPECT_TRUE(present.queries.empty());

    // Without an image the service volume is looked up by the record's
    // identity alone; without a registration the intent of the request is read.
    InventoryBench lookup;
    lookup.snapshot.image.reset();
    // A retired registration is enough to go on with, so the intent is not loaded.
    lookup.snapshot.retiredRegistration = std::exchange(lookup.snapshot.registration, std::nullopt);
    EXPECT_EQ(lookup.inventory(), 0);
    ASSERT_EQ(lookup.queries.size(), 1u);
    EXPECT_EQ(lookup.queries[0].serviceURL, lookup.snapshot.serviceURL);
    EXPECT_EQ(lookup.queries[0].identity, lookup.snapshot.serviceIdentity);
    // The lookup sets neither an expected source nor the private flag, since the record holds only
    // the URL and identity.
    EXPECT_FALSE(lookup.queries[0].expectedSource);
    EXPECT_FALSE(lookup.queries[0].privateMountPoint);
    EXPECT_TRUE(lookup.intentLoads.empty());

    InventoryBench intent;
    intent.snapshot.registration.reset();
    EXPECT_EQ(intent.inventory(), 0);
    EXPECT_EQ(intent.intentLoads, std::vector<Uuid>{intent.snapshot.requestID});
    // With no intent found the answer is given before any disk tool runs, although the image is
    // still attached in the world.
    EXPECT_TRUE(intent.world.calls().empty());
}

}  // namespace tessarine::testing
