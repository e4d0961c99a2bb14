// The eject of a native session's inner volume by its path, on the simulated
// disk world with the session record in memory: which paths are not the
// session's at all, what the record and the system must prove before
// anything is unmounted, and the wait for the owner's closed record.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/volumes/native/native_mount_retirement.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/simulated_disk_host.h"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;
using RetirementVolume = SimulatedDiskWorld::InnerVolume;

// A mounted session: raw namespace "/media/u/Tessarine RAW <UUID>", its
// image attached from "disk.raw" with one ext4 volume at "Data".
struct RetirementBench final : NativeMountRetirementOperations {
    SimulatedDiskWorld world;
    SimulatedDiskHost host{world};
    Uuid request = randomUuid();
    std::string raw = "/media/u/Tessarine RAW " + request.text();
    std::string mountPath = raw + "/Data";
    NativeSnapshot record;
    std::string device;
    std::vector<std::string> unmounted;
    std::vector<std::string> guarded;
    std::chrono::nanoseconds clock{0};
    // What the owner writes once the volumes are gone: none keeps the record.
    std::optional<NativeSnapshot> closedRecord;
    bool serviceFound = true;
    // What the mount table shows at a path outside the raw namespace.
    std::map<std::string, NativeInnerVolumePath> attachedAt;
    std::vector<Uuid> detachedAttachments;

    RetirementBench() {
        device = world.attach(raw + "/disk.raw", 1 << 20, true);
        record = NativeSnapshot(request, StorageURL::fileURL("/data/c.tvc"));
        record.phase = NativePhase::mounted;
        record.registration = nativeRegistrationFor(request);
        record.serviceURL = StorageURL::fileURL(raw);
        record.serviceIdentity = NativeTVCServiceIdentity{42, "/data/c.tvc"};
        record.image = NativeTVCImage{device, StorageURL::fileURL(raw + "/disk.raw"), 101, world.boot(), std::nullopt};
        record.volumes = {NativeTVCVolume{device + "p1", "U1", "ext4", StorageURL::fileURL(mountPath)}};
        world.setInnerVolumes(device, {RetirementVolume{"Linux Filesystem", "ext4", "U1", mountPath}});
        closedRecord = NativeSnapshot(request, record.sourceURL);
        closedRecord->phase = NativePhase::closed;
    }

    bool mounted() const { return world.innerVolumes(device).front().mountPoint.has_value(); }

    // The eject's operations over this world and the record in memory.
    Task<bool> volumePresent(NativeTVCVolume) override { co_return mounted(); }
    Task<void> sleep(std::chrono::nanoseconds duration) override {
        clock += duration;
        co_return;
    }
    std::chrono::nanoseconds now() override { return clock; }
    std::string mountRoot() const override { return "/media/u"; }
    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override {
        EXPECT_EQ(query.serviceURL, record.serviceURL);
        EXPECT_EQ(query.identity, record.serviceIdentity);
        if (!serviceFound) return std::nullopt;
        return NativeTVCServiceMount{StorageURL::fileURL(raw), *record.serviceIdentity};
    }
    void ensureNoDependentStorages(NativeSnapshot, StorageURL, StorageURL mountURL) override {
        guarded.push_back(mountURL.path());
    }
    std::optional<NativeInnerVolumePath> findServiceAttachedVolume(std::string path) override {
        const auto found = attachedAt.find(path);
        if (found == attachedAt.end()) return std::nullopt;
        return found->second;
    }
    Task<void> detachServiceAttachment(Uuid attachment) override {
        detachedAttachments.push_back(attachment);
        world.setInnerVolumes(device, {RetirementVolume{"Linux Filesystem", "ext4", "U1", std::nullopt}});
        co_return;
    }
    StorageURL recordURL(Uuid request) override { return StorageURL::fileURL("/sessions/" + request.text() + ".json"); }
    NativeSnapshot readRecord(StorageURL, Uuid) override {
        if (!mounted() && closedRecord) return *closedRecord;
        return record;
    }
    void checkRegistration(SectorProbeRegistration) override {}
    void checkImageIdentity(NativeTVCImage) override {}
    uint64_t registryEntryID(std::string) override { return 101; }
    void unmount(std::string unmounting, uint64_t, double) override {
        unmounted.push_back(unmounting);
        world.setInnerVolumes(device, {RetirementVolume{"Linux Filesystem", "ext4", "U1", std::nullopt}});
    }

    // 1 retired, 0 not the form, else minus the POSIX code.
    int retire(const std::string& path) {
        bool retired = false;
        auto run = [&]() -> QCoro::Task<void> { retired = co_await retireNativeMountByPath(host, *this, path); };
        const std::exception_ptr failure = outcomeOf(run());
        if (!failure) return retired ? 1 : 0;
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& error) {
            return -error.errorCode();
        }
    }
};

}  // namespace

TEST(NativeMountRetirement, PathsNotOfTheRawFormAnswerFalseAndTouchNothing) {
    RetirementBench bench;
    const std::string id = bench.request.text();
    for (const std::string& path : {
             std::string("/media/other/Tessarine RAW ") + id + "/Data",
             std::string("media/u/Tessarine RAW ") + id + "/Data",
             std::string("/media/u/Tessarine RAW"),
             std::string("/media/u/x/Tessarine RAW ") + id,
             std::string("/media/u/x/Tessarine RAW ") + id + "/Data",
             std::string("/media/u/Tessarine RAW-") + id + "/Data",
             std::string("/media/u/Tessarine RAW not-a-uuid/Data"),
             std::string("/media/u/Tessarine RAW ") + id + "/a/b",
             std::string("/media/u/../u2/Tessarine RAW ") + id + "/Data",
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(bench.retire(path), 0);
    }
    EXPECT_TRUE(bench.world.calls().empty());
    EXPECT_TRUE(bench.unmounted.empty());
    // Upper or lower case, "." and ".." taken out: the session's volume.
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    EXPECT_TRUE(recognizeNativeInnerVolumePath("/media/u/Tessarine RAW " + lower(id) + "/./x/../Data/", "/media/u"));
}

TEST(NativeMountRetirement, UnmountsTheSessionsVolumesAndWaitsForTheClosedRecord) {
    RetirementBench bench;
    EXPECT_EQ(bench.retire(bench.mountPath), 1);
    EXPECT_EQ(bench.unmounted, std::vector<std::string>{bench.device + "p1"});
    EXPECT_EQ(bench.guarded, std::vector<std::string>{bench.mountPath});
    // The image and the raw namespace stay for the owner.
    EXPECT_TRUE(bench.world.device(bench.device));
}

// The service volume's path is the storage's eject: every inner volume goes.
TEST(NativeMountRetirement, TheServiceVolumesPathRetiresTheWholeSession) {
    RetirementBench bench;
    // ".." taken out lexically: the service volume's own path.
    EXPECT_EQ(bench.retire(bench.raw + "/Data/../"), 1);
    EXPECT_EQ(bench.unmounted, std::vector<std::string>{bench.device + "p1"});
    EXPECT_EQ(bench.guarded, std::vector<std::string>{bench.mountPath});

    RetirementBench empty;
    empty.record.volumes.clear();
    EXPECT_EQ(empty.retire(empty.raw), -ESTALE);
    EXPECT_TRUE(empty.unmounted.empty());
}

// A volume the protection service mounted beside the service volume is known
// by the device the mount table shows at its path: the service's detach of
// the record's attachment retires it once the record names that device as
// its image's and the volume's; the path alone proves nothing.
TEST(NativeMountRetirement, AServiceMountBesideTheServiceVolumeIsRetiredByTheRecordsAttachment) {
    struct Case {
        const char* name;
        std::function<void(RetirementBench&)> arrange;
        int outcome;
    };
    const std::vector<Case> cases = {
        {"the service's mount of the record's image", [](RetirementBench&) {}, 1},
        {"nothing of a session mounted there", [](RetirementBench& b) { b.attachedAt.clear(); }, 0},
        {"an image the service did not attach", [](RetirementBench& b) { b.record.image->serviceAttachment.reset(); },
         -ESTALE},
        {"another device mounted there",
         [](RetirementBench& b) { b.attachedAt.begin()->second.mountedDevice = "/dev/loop99"; }, -ESTALE},
        {"another volume in the record",
         [](RetirementBench& b) { b.record.volumes[0].mountURL = StorageURL::fileURL("/media/u/Other"); }, -ESTALE},
        {"another session's raw volume behind the device",
         [](RetirementBench& b) {
             b.attachedAt.begin()->second.rawPath = "/media/u/Tessarine RAW " + randomUuid().text();
         },
         -ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetirementBench bench;
        const std::string beside = "/media/u/Native";
        const Uuid attachment = randomUuid();
        bench.record.image->serviceAttachment = attachment;
        bench.record.volumes = {NativeTVCVolume{bench.device, "U1", "ext4", StorageURL::fileURL(beside)}};
        bench.world.setInnerVolumes(bench.device, {RetirementVolume{"Linux Filesystem", "ext4", "U1", beside}});
        bench.attachedAt[beside] = NativeInnerVolumePath{beside, bench.raw, bench.request, bench.device};
        c.arrange(bench);
        EXPECT_EQ(bench.retire(beside), c.outcome);
        EXPECT_EQ(bench.detachedAttachments, c.outcome == 1 ? std::vector<Uuid>{attachment} : std::vector<Uuid>());
        EXPECT_TRUE(bench.unmounted.empty()) << "the service unmounts its own mount";
    }
}

TEST(NativeMountRetirement, WhatTheRecordOrTheSystemDoNotProveEndsWithItsErrorBeforeAnyUnmount) {
    struct Case {
        const char* name;
        std::function<void(RetirementBench&)> arrange;
        int error;
    };
    const std::vector<Case> cases = {
        {"record in phase attached", [](RetirementBench& b) { b.record.phase = NativePhase::attached; }, ESTALE},
        {"no registration", [](RetirementBench& b) { b.record.registration.reset(); }, ESTALE},
        {"service elsewhere", [](RetirementBench& b) { b.record.serviceURL = StorageURL::fileURL("/media/u/other"); },
         ESTALE},
        {"image without identity", [](RetirementBench& b) { b.record.image->registryEntryID.reset(); }, ESTALE},
        {"no volume at the path",
         [](RetirementBench& b) { b.record.volumes[0].mountURL = StorageURL::fileURL(b.raw + "/Other"); }, ESTALE},
        {"service volume not mounted", [](RetirementBench& b) { b.serviceFound = false; }, ESTALE},
        {"a second image at the raw path",
         [](RetirementBench& b) { b.world.attach(b.raw + "/disk.raw", 1 << 20, true); }, ESTALE},
        {"volume mounted elsewhere",
         [](RetirementBench& b) {
             b.world.setInnerVolumes(b.device, {RetirementVolume{"Linux Filesystem", "ext4", "U1", "/elsewhere"}});
         },
         ESTALE},
        {"another file system", [](RetirementBench& b) { b.record.volumes[0].filesystem = "xfs"; }, ESTALE},
        {"the disk info fails", [](RetirementBench& b) { b.world.failNextDiskCall("disk info"); }, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetirementBench bench;
        c.arrange(bench);
        EXPECT_EQ(bench.retire(bench.mountPath), -c.error);
        EXPECT_TRUE(bench.unmounted.empty());
        EXPECT_TRUE(bench.mounted());
    }
}

TEST(NativeMountRetirement, WithoutAnOwnerTheVolumesGoAndTheWaitEndsAfterThirtySecondsOfPolls) {
    RetirementBench bench;
    bench.closedRecord.reset();
    EXPECT_EQ(bench.retire(bench.mountPath), -ETIMEDOUT);
    EXPECT_EQ(bench.unmounted, std::vector<std::string>{bench.device + "p1"});
    EXPECT_EQ(bench.clock, std::chrono::nanoseconds(kNativeRetirementWait));

    // A closed record that still holds what the owner should have let go.
    RetirementBench kept;
    kept.closedRecord->image = kept.record.image;
    EXPECT_EQ(kept.retire(kept.mountPath), -ESTALE);
    EXPECT_EQ(kept.clock, std::chrono::nanoseconds(0));
}

}  // namespace tessarine::testing
