// The native open's middle steps on the simulated disk world, checked
// through its call log: the raw service mount (both routes), the decrypted
// image's attach with its first-block proof, and the inner volume mounts.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/volumes/native/native_image_attach.h"
#include "app/volumes/native/native_image_volumes.h"
#include "app/volumes/native/native_service_mount.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/simulated_disk_host.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {
namespace {

// Runs the task to its end and folds the outcome into one number: 0 when it finished, else the
// code of the error it threw. On a throw the assignment to *result is never reached, so the
// caller's value stays as it was before the call.
template <class T>
int awaitInner(QCoro::Task<T> task, T* result) {
    // A coroutine lambda keeps its captures in the closure, not in its own frame, so the closure
    // must outlive the run. Here run, task and result all last until outcomeOf has returned.
    auto run = [&]() -> QCoro::Task<void> { *result = co_await std::move(task); };
    return testing::errorCodeOf(outcomeOf(run()));
}

// A prefix is enough because the recorded lines go on with paths and devices that differ per run.
// An empty log answers false.
bool anyCallStartsWith(const std::vector<std::string>& calls, const std::string& prefix) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) { return call.starts_with(prefix); });
}

using Inner = SimulatedDiskWorld::InnerVolume;

// A decrypted image attached from the raw service volume of one request.
struct InnerMountBench {
    // Declared ahead of host, which is built from it; members are initialised in the order they
    // are declared.
    SimulatedDiskWorld world;
    std::vector<std::string> log;
    std::vector<std::string> checkedPoints;
    std::vector<std::string> stages;
    // When set, checkMountPoint throws this POSIX code, as if the mount point had been refused.
    std::optional<int> failPointCheck;
    // Must stay above service, whose initialiser reads the request ID from it.
    SectorProbeRegistration registration = nativeRegistrationFor(randomUuid());
    std::string service = "/media/u/Tessarine RAW " + registration.requestID.text();
    NativeTVCImage image;

    // Attaches the service volume's disk.raw as the first image of a fresh world, which is why the
    // tests can name /dev/loop0 and its partitions outright. The last three image fields stay
    // empty, so these mounts run on an image without a recorded disk sequence or boot.
    InnerMountBench() {
        const std::string device = world.attach(service + "/disk.raw", 1 << 20, true);
        image = {device, StorageURL::fileURL(service + "/disk.raw"), std::nullopt, std::nullopt, std::nullopt};
    }

    // The world's mounts, the bench's lists, and the mount checks as the
    // device's facts report the mounts.
    class Operations final : public NativeImageVolumeOperations {
    public:
        // The root is the parent folder of the service mount. The listing test expects it back as
        // the place of a volume that was not mounted.
        explicit Operations(InnerMountBench& bench) : bench_(bench) { mountRoot = "/media/u"; }

        // The world writes the call to its log and applies any failure armed by the test, which
        // then surfaces where the mount code awaits this task.
        Task<void> mountVolume(DiskVolumeMountRequest request) override {
            bench_.world.mountVolume(request);
            co_return;
        }
        void log(std::string line) override { bench_.log.push_back(std::move(line)); }
        Task<void> checkpoint(std::string stage, Uuid) override {
            bench_.stages.push_back(stage);
            co_return;
        }
        // ADD_FAILURE marks the test as failed but does not leave the function, so the coroutine
        // still has to return a value.
        Task<std::string> audit(StorageURL, std::string, bool) override {
            ADD_FAILURE() << "no bench audits its mounts";
            co_return std::string();
        }
        // Each mount point must be asked for inside the raw service folder. The point is recorded
        // before the armed failure is thrown, so a refused point still shows up in checkedPoints.
        void checkMountPoint(StorageURL point, StorageURL directory) override {
            EXPECT_EQ(directory.path(), bench_.service);
            bench_.checkedPoints.push_back(point.path());
            if (bench_.failPointCheck) throw PlatformError::posix(*bench_.failPointCheck);
        }
        // Reads the file system anew from the facts taken after the mount and compares it with the
        // one seen before. The type may not change, and a requested mount point must be the one
        // reported. The URL returned comes from the facts, not from the request, so it is right
        // even when no place was requested.
        StorageURL verifyMount(DiskFacts info, std::string node, TVCNativeDiskInventory::FileSystem before, bool,
                               std::optional<StorageURL> requested, std::string) override {
            const auto after = TVCNativeDiskInventory::fileSystem(info, node, true);
            EXPECT_EQ(after->type, before.type);
            if (requested) {
                EXPECT_EQ(after->mountPoint, requested->path());
            }
            return StorageURL::fileURL(*after->mountPoint);
        }

    private:
        InnerMountBench& bench_;
    };
    // Holds a reference to this very bench, so a bench has to stay where it was built; a copy's
    // operations would still write to the first one.
    Operations inner{*this};
    SimulatedDiskHost host{world};

    NativeImageVolumeOperations& operations() { return inner; }

    // Gives 0 or the error code, and fills volumes only on success. With mounting false the
    // volumes are listed without being mounted; without a base name no mount point is requested.
    int mount(std::vector<NativeTVCVolume>* volumes, bool readOnly, bool mounting,
              std::optional<std::string> baseName) {
        return awaitInner(mountImageVolumes(host, operations(), image, false, readOnly, mounting, baseName), volumes);
    }
    // Leaves only the mount commands, so that disk info and image listings do not disturb the
    // counts. A mount that fails is in the log too and counts as one command run.
    std::vector<std::string> mountCalls() const {
        std::vector<std::string> calls = world.calls();
        std::erase_if(calls, [](const std::string& call) { return !call.starts_with("mount volume"); });
        return calls;
    }
};

// The number in a name follows the volumes mounted, not the partitions. Partition 2 has no file
// system and is passed over, so partition 3 becomes "Data (2)" and partition 4 "Data (3)".
TEST(NativeImageVolumes, MountsEachVolumeAtTheNextNameAndSkipsCandidatesWithoutAFileSystem) {
    InnerMountBench bench;
    // Partitions are numbered from 1 in list order, so the third entry is /dev/loop0p3.
    bench.world.setInnerVolumes(
        bench.image.device,
        {Inner{"Linux Filesystem", "ext4", "U1", std::nullopt},
         Inner{"Linux Filesystem", std::nullopt, std::nullopt, std::nullopt},
         Inner{"Linux Filesystem", "xfs", "U3", std::nullopt}, Inner{"Linux Filesystem", "btrfs", "U4", std::nullopt}});
    std::vector<NativeTVCVolume> volumes;
    ASSERT_EQ(bench.mount(&volumes, true, true, "Data"), 0);
    const std::string& d = bench.service;
    EXPECT_EQ(bench.mountCalls(),
              (std::vector<std::string>{"mount volume /dev/loop0p1 readOnly at " + d + "/Data",
                                        "mount volume /dev/loop0p3 readOnly at " + d + "/Data (2)",
                                        "mount volume /dev/loop0p4 readOnly at " + d + "/Data (3)"}));
    EXPECT_EQ(bench.checkedPoints, (std::vector<std::string>{d + "/Data", d + "/Data (2)", d + "/Data (3)"}));
    ASSERT_EQ(volumes.size(), 3u);
    // Index 1 is the second volume mounted, which is the third partition, as skipped candidates
    // leave no empty entry behind.
    EXPECT_EQ(volumes[1], (NativeTVCVolume{"/dev/loop0p3", "U3", "xfs", StorageURL::fileURL(d + "/Data (2)")}));
    EXPECT_EQ(bench.log.front(), "native TVC mounting type=ext4 node=/dev/loop0p1 readOnly=true");
}

// Each case names the error and the number of mount commands started, which shows how far the call
// came. Zero means it was refused before the first mount; one means that a mount was started and
// the call ended there.
TEST(NativeImageVolumes, EdgesEndTheCallWithTheirErrorAndMountNothingMore) {
    struct Case {
        const char* name;
        std::vector<Inner> volumes;
        bool readOnly;
        std::optional<std::string> baseName;
        std::function<void(InnerMountBench&)> arrange;
        int error;
        size_t mounts;  // mount commands run
    };
    // The suffix " (2)" adds four characters: 252 + 4 = 256, one over the limit, while 251 would
    // still fit. The first volume is therefore mounted under the bare name and the second one
    // fails, which gives one mount and ENAMETOOLONG.
    const std::string longBase(252, 'b');  // only "<base>" fits in 255 bytes, not "<base> (2)"
    const Inner ext4{"Linux Filesystem", "ext4", "U1", std::nullopt};
    // In the NTFS case the exFAT volume comes first and could be mounted read-write, yet no mount
    // is expected: the whole set is judged before the first command. The two armed disk failures
    // differ in the same way, as a failing disk info stops the call before any mount and a failing
    // mount is itself the one command.
    const std::vector<Case> cases = {
        {"EFI only", {Inner{"EFI", "msdos", "E1", std::nullopt}}, true, "Data", nullptr, ENOTSUP, 0},
        {"read-write with NTFS",
         {Inner{"Microsoft Basic Data", "exfat", "X1", std::nullopt},
          Inner{"Microsoft Basic Data", "ntfs", "N1", std::nullopt}},
         false,
         "Data",
         nullptr,
         EROFS,
         0},
        {"candidate already mounted",
         {Inner{"Linux Filesystem", "ext4", "U1", "/elsewhere"}},
         true,
         "Data",
         nullptr,
         EBUSY,
         0},
        {"mount point refused", {ext4}, true, "Data", [](InnerMountBench& b) { b.failPointCheck = ESTALE; }, ESTALE, 0},
        {"more volumes than names", {ext4, ext4}, true, longBase, nullptr, ENAMETOOLONG, 1},
        {"image gone from the image tool",
         {ext4},
         true,
         "Data",
         [](InnerMountBench& b) { b.world.hideFromImageTool(b.image.device); },
         ESTALE,
         0},
        {"the volume mount fails",
         {ext4},
         true,
         "Data",
         [](InnerMountBench& b) { b.world.failNextDiskCall("mount volume"); },
         EIO,
         1},
        {"the disk info fails",
         {ext4},
         true,
         "Data",
         [](InnerMountBench& b) { b.world.failNextDiskCall("disk info"); },
         EIO,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world per case, because hidden images, armed failures and the call log would
        // otherwise carry over to the next case.
        InnerMountBench bench;
        bench.world.setInnerVolumes(bench.image.device, c.volumes);
        // Cases without a special arrangement hold nullptr, and calling an empty std::function
        // throws.
        if (c.arrange) c.arrange(bench);
        std::vector<NativeTVCVolume> volumes;
        EXPECT_EQ(bench.mount(&volumes, c.readOnly, true, c.baseName), c.error);
        EXPECT_EQ(bench.mountCalls().size(), c.mounts);
    }
}

// NTFS is refused with EROFS only for a read-write mount, so here both volumes go through. With no
// base name the commands carry no " at " part and no mount point is checked beforehand.
TEST(NativeImageVolumes, ReadOnlyMountsNTFSAndWithoutABaseNameTheMountChoosesThePlace) {
    InnerMountBench bench;
    bench.world.setInnerVolumes(bench.image.device,
                                {Inner{"Microsoft Basic Data", "exfat", "X1", std::nullopt},
                                 Inner{"Microsoft Basic Data", "ntfs", std::nullopt, std::nullopt}});
    std::vector<NativeTVCVolume> volumes;
    ASSERT_EQ(bench.mount(&volumes, true, true, std::nullopt), 0);
    EXPECT_EQ(bench.mountCalls(),
              (std::vector<std::string>{"mount volume /dev/loop0p1 readOnly", "mount volume /dev/loop0p2 readOnly"}));
    EXPECT_TRUE(bench.checkedPoints.empty());
    ASSERT_EQ(volumes.size(), 2u);
    // This place was picked by the world and reached the result through verifyMount, which reads
    // it from the disk facts.
    EXPECT_EQ(volumes[1].mountURL.path(), "/media/u/loop0p2");
    // A volume without a UUID is still mounted and is reported with the field empty.
    EXPECT_EQ(volumes[1].uuid, std::nullopt);
}

// The refusal text is kept only in the log. The caller gets plain EIO, so the second log line is
// where the reason can be found.
TEST(NativeImageVolumes, TheFailedMountIsLoggedWithItsRefusal) {
    InnerMountBench bench;
    bench.world.setInnerVolumes(bench.image.device, {Inner{"Linux Filesystem", "hfs", "H1", std::nullopt}});
    bench.world.failNextDiskCall("mount volume");
    std::vector<NativeTVCVolume> volumes;
    EXPECT_EQ(bench.mount(&volumes, true, true, "Data"), EIO);
    // One line announces the mount before it is tried, and the other reports its failure.
    ASSERT_EQ(bench.log.size(), 2u);
    EXPECT_EQ(bench.log[1], "native TVC mount failed: Resource busy");
}

// With mounting false, the volume comes back with its device, UUID and type, and with the mount
// root in place of a mount point. The checks on the call log and on the bench's log make sure that
// nothing was attached, detached, mounted or announced.
TEST(NativeImageVolumes, TheListingModeRunsNeitherTheImageToolNorAMount) {
    InnerMountBench bench;
    bench.world.setInnerVolumes(bench.image.device, {Inner{"Linux Filesystem", "ext4", "U1", std::nullopt}});
    std::vector<NativeTVCVolume> volumes;
    ASSERT_EQ(bench.mount(&volumes, true, false, std::nullopt), 0);
    EXPECT_EQ(volumes, (std::vector<NativeTVCVolume>{{"/dev/loop0p1", "U1", "ext4", StorageURL::fileURL("/media/u")}}));
    EXPECT_FALSE(anyCallStartsWith(bench.world.calls(), "attach image"));
    EXPECT_FALSE(anyCallStartsWith(bench.world.calls(), "detach image"));
    EXPECT_TRUE(bench.mountCalls().empty());
    EXPECT_TRUE(bench.log.empty());
}

// ---- the decrypted image's attach ----

struct ImageAttachBench {
    SimulatedDiskWorld world;
    // A real folder, unlike the simulated disks, because the proof reads disk.raw as an ordinary
    // file.
    TemporaryFolder folder{"/tmp/tessarine-image-attach-XXXXXX"};
    SectorProbeRegistration registration = nativeRegistrationFor(randomUuid());
    std::vector<std::string> attachmentLines;
    std::vector<std::string> stages;
    // Starts as a shared pointer to an empty optional. The attach gets a copy of the pointer, so
    // the test sees through its own copy whether the block was used up or kept.
    NativeFirstBlockCell cell = std::make_shared<std::optional<std::vector<uint8_t>>>();

    // The served image: 8 KiB of a repeating pattern.
    std::vector<uint8_t> served() const {
        std::vector<uint8_t> bytes(8192);
        // The cast keeps the low eight bits: byte 36 is 252, and byte 37 is 259 - 256 = 3. The
        // pattern starts over every 256 bytes.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
        return bytes;
    }
    ImageAttachBench() {
        const std::vector<uint8_t> bytes = served();
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before a test reads it.
        std::ofstream(folder.file("disk.raw"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // The world's attach and identities, and the bench's lists.
    class Operations final : public NativeImageAttachOperations {
    public:
        explicit Operations(ImageAttachBench& bench) : bench_(bench) {}

        Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override {
            co_return bench_.world.attachImage(request);
        }
        Task<void> checkpoint(std::string stage, Uuid) override {
            bench_.stages.push_back(stage);
            co_return;
        }
        // Writes one line per report, such as "0 ro 1" for status 0, read-only and one matching
        // image. "none" stands for a report made without a match count.
        void logAttachment(Uuid, int32_t status, bool readOnly, std::optional<int64_t> matching) override {
            bench_.attachmentLines.push_back(std::to_string(status) + " " + (readOnly ? "ro" : "rw") + " " +
                                             (matching ? std::to_string(*matching) : "none"));
        }
        SectorProbeBlockIdentity blockIdentity(std::string name) override { return bench_.world.blockIdentity(name); }

    private:
        ImageAttachBench& bench_;
    };
    Operations attaching{*this};
    SimulatedDiskHost host{world};

    NativeImageAttachOperations& operations() { return attaching; }

    // The temporary folder takes the place of the raw service mount, so the image to attach is the
    // disk.raw inside it.
    int attach(NativeTVCImage* image, bool readOnly = true) {
        return awaitInner(
            attachNativeImage(host, operations(), cell, readOnly, StorageURL::fileURL(folder.path()), registration),
            image);
    }
};

// The good path from end to end: the block in the cell equals the start of disk.raw, the attach
// runs, the image list shows it once, and the device's identity is recorded with the image.
TEST(NativeImageAttach, ProvesTheServedBlockThenAttachesReadOnlyAndIdentifiesTheDevice) {
    ImageAttachBench bench;
    std::vector<uint8_t> block = bench.served();
    // Cuts the 8192 served bytes down to the first 4096, the block that the proof compares with
    // the file.
    block.resize(4096);
    *bench.cell = block;
    NativeTVCImage image;
    ASSERT_EQ(bench.attach(&image), 0);
    // A proof that succeeds empties the cell, so the block is used for one attach only.
    EXPECT_FALSE(bench.cell->has_value());
    const std::string raw = bench.folder.file("disk.raw");
    // Disk sequence and boot are compared with the world's own values, which tie the image to this
    // one attachment and not just to a device name that may be used again.
    EXPECT_EQ(image,
              (NativeTVCImage{"/dev/loop0", StorageURL::fileURL(raw), bench.world.device("/dev/loop0")->diskSequence,
                              bench.world.boot(), std::nullopt}));
    EXPECT_EQ(bench.world.calls(), (std::vector<std::string>{"attach image " + raw + " read-only", "list images"}));
    // The attach is reported twice: first with its status alone, then with the number of images
    // found at the raw path.
    EXPECT_EQ(bench.attachmentLines, (std::vector<std::string>{"0 ro none", "0 ro 1"}));
    EXPECT_EQ(bench.stages, std::vector<std::string>{"image-attached"});
}

// attachRun tells the two groups apart. The first two cases fail in the proof, so no attach
// command may appear; the other two leave the cell empty, skip the proof and fail at or after the
// attach.
TEST(NativeImageAttach, EdgesFailWithTheirErrorAndAttachNothingBeforeTheProof) {
    struct Case {
        const char* name;
        std::function<void(ImageAttachBench&)> arrange;
        int error;
        bool attachRun;
    };
    // The missing file case has to fill the cell, since an empty cell would skip the read that
    // gives ENOENT. In the first case the file begins 0, 7, 14, so a block filled with 0xAB cannot
    // match.
    const std::vector<Case> cases = {
        {"served bytes differ", [](ImageAttachBench& b) { *b.cell = std::vector<uint8_t>(4096, 0xAB); }, EIO, false},
        {"raw image missing",
         [](ImageAttachBench& b) {
             *b.cell = std::vector<uint8_t>(4096, 0);
             std::remove(b.folder.file("disk.raw").c_str());
         },
         ENOENT, false},
        {"the raw image listed twice", [](ImageAttachBench& b) { b.world.raceNextAttach(); }, EIO, true},
        {"the attach fails", [](ImageAttachBench& b) { b.world.failNextAttach(-1); }, EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageAttachBench bench;
        c.arrange(bench);
        // A copy of the contents, not of the pointer, as the shared cell itself may change during
        // the attach.
        const std::optional<std::vector<uint8_t>> before = *bench.cell;
        NativeTVCImage image;
        EXPECT_EQ(bench.attach(&image), c.error);
        EXPECT_EQ(anyCallStartsWith(bench.world.calls(), "attach image"), c.attachRun);
        EXPECT_EQ(*bench.cell, before);  // a failed proof keeps the block
        EXPECT_TRUE(bench.stages.empty());
        if (c.attachRun) {
            // Both reports are made even when the attach ends in an error, so the log holds the
            // status and the match count of a failed attach too.
            EXPECT_EQ(bench.attachmentLines.size(), 2u);
        }
    }
}

// The file is deleted first, so any attempt to read it for the proof would end in ENOENT; success
// shows that it was not opened. The whole line is compared, so a trailing " read-only" would fail
// the test.
TEST(NativeImageAttach, AnEmptyCellAttachesWithoutTheProofAndReadWriteDropsReadonly) {
    ImageAttachBench bench;
    std::remove(bench.folder.file("disk.raw").c_str());
    NativeTVCImage image;
    ASSERT_EQ(bench.attach(&image, false), 0);
    EXPECT_EQ(bench.world.calls().front(), "attach image " + bench.folder.file("disk.raw"));
}

// Here the base name comes from the registration instead of an argument. A single volume takes it
// without a number, and the stage is noted once the mount has succeeded.
TEST(NativeImageAttach, TheVolumesHookMountsAtTheRegistrationsBaseNameThenCheckpoints) {
    InnerMountBench bench;
    bench.registration.nativeMountBaseName = "Vault";
    bench.world.setInnerVolumes(bench.image.device, {Inner{"Linux Filesystem", "ext4", "U1", std::nullopt}});
    std::vector<NativeTVCVolume> volumes;
    ASSERT_EQ(
        awaitInner(mountNativeVolumes(bench.host, bench.operations(), false, true, bench.image, bench.registration),
                   &volumes),
        0);
    EXPECT_EQ(bench.checkedPoints, std::vector<std::string>{bench.service + "/Vault"});
    EXPECT_EQ(bench.stages, std::vector<std::string>{"native-mounted"});
}

// ---- the raw service mount ----

struct ServiceMountBench final : NativeServiceMountOperations {
    SectorProbeRegistration registration = nativeRegistrationFor(randomUuid());
    std::string service = "/media/u/Tessarine RAW " + registration.requestID.text();
    StorageURL container = StorageURL::fileURL("/home/u/Vault.tvc");
    std::vector<std::string> calls;
    std::vector<SectorProbeBlockBinding> bindings;
    std::vector<RawServiceMountQuery> queries;
    // What the table shows; none: no mount.
    std::optional<NativeTVCServiceMount> table;
    // Turned off to act as an owner that cannot activate a lease, which is an error only when the
    // session requires one.
    bool lease = true;

    // The service mount's operations over what this bench records.
    Task<void> prepareFileSystemExtension() override {
        calls.push_back("prepare");
        co_return;
    }
    Task<void> mountBlockResource(std::string device, uint64_t entry, bool readOnly) override {
        calls.push_back("block " + device + " " + std::to_string(entry) + (readOnly ? " ro" : " rw"));
        co_return;
    }
    // Hands back the same URL with no access object behind it, so the route goes on with the
    // container path unchanged.
    Task<NativeScopedAccess> securityScopedAccess(StorageURL url, bool) override {
        calls.push_back("access");
        co_return NativeScopedAccess{url, nullptr};
    }
    // Joins the options to the call line in the order given, so an extra, missing or moved option
    // changes the text. It answers with the service folder whatever was mounted, and the path
    // route then looks that folder up.
    Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) override {
        std::string call = "path " + url.path() + (writable ? " writable" : " read-only");
        for (const std::string& option : options) call += " " + option;
        calls.push_back(call);
        co_return StorageURL::fileURL(service);
    }
    bool hasLeaseActivation() const override { return lease; }
    Task<void> activateLease(std::string path) override {
        calls.push_back("lease " + path);
        co_return;
    }
    Task<void> checkpoint(std::string, Uuid) override { co_return; }
    void storeBlockBinding(SectorProbeBlockBinding binding) override { bindings.push_back(binding); }
    // Gives the same answer to every query; what sets the lookups apart is kept in queries for the
    // test to compare.
    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override {
        queries.push_back(query);
        return table;
    }
    int mount(NativeServiceMountSession session, NativeTVCServiceMount* mounted) {
        return awaitInner(mountNativeService(*this, std::move(session), registration), mounted);
    }
    // A session for the path route that requires a lease. The block tests start from it as well
    // and then switch blockTransport on.
    NativeServiceMountSession pathSession(bool readOnly) {
        NativeServiceMountSession session;
        session.readOnly = readOnly;
        session.containerURL = container;
        session.leaseRequired = true;
        return session;
    }
};

TEST(NativeServiceMount, ThePathRouteMountsTheContainerWithExactlyItsOptionsAndProvesTheMount) {
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        ServiceMountBench bench;
        // The mode is held by both the registration and the session, and the two are kept equal
        // here.
        bench.registration.readOnly = readOnly;
        // The source is the container's path, which is what a path mount must show to be accepted
        // as this session's mount.
        bench.table = NativeTVCServiceMount{StorageURL::fileURL(bench.service), {77, bench.container.path()}};
        NativeTVCServiceMount mounted;
        ASSERT_EQ(bench.mount(bench.pathSession(readOnly), &mounted), 0);
        EXPECT_EQ(nativeServiceMountOptions(readOnly),
                  (std::vector<std::string>{"-o", readOnly ? "ro,nobrowse" : "rw,nobrowse"}));
        EXPECT_EQ(bench.calls, (std::vector<std::string>{
                                   "prepare", "access",
                                   "path /home/u/Vault.tvc " +
                                       std::string(readOnly ? "read-only -o ro,nobrowse" : "writable -o rw,nobrowse"),
                                   "lease " + bench.service}));
        EXPECT_EQ(mounted, *bench.table);
        // The mount is looked up twice: first at the returned URL as a private mount point, then
        // with the container as expected source and the session's mode.
        ASSERT_EQ(bench.queries.size(), 2u);
        EXPECT_TRUE(bench.queries[0].privateMountPoint);
        EXPECT_EQ(bench.queries[0].serviceURL, StorageURL::fileURL(bench.service));
        EXPECT_EQ(bench.queries[1].expectedSource, bench.container.path());
        EXPECT_EQ(bench.queries[1].readOnly, readOnly);
    }
}

// The container is reached through a transport device here, so the calls show no file access and
// no path mount. The device's sequence, 104, goes into both the stored binding and the mount call.
TEST(NativeServiceMount, TheBlockRouteStoresTheBindingBeforeMountingTheTransportDevice) {
    ServiceMountBench bench;
    NativeServiceMountSession session = bench.pathSession(true);
    session.blockTransport = true;
    const Uuid boot = randomUuid();
    *session.transportImage = NativeTVCTransportImage{"/dev/loop4", bench.container, 104, boot};
    // For a block mount the source is the device node, not the container file.
    bench.table = NativeTVCServiceMount{StorageURL::fileURL(bench.service), {9, "/dev/loop4"}};
    NativeTVCServiceMount mounted;
    ASSERT_EQ(bench.mount(session, &mounted), 0);
    EXPECT_EQ(bench.calls, (std::vector<std::string>{"prepare", "block /dev/loop4 104 ro", "lease " + bench.service}));
    ASSERT_EQ(bench.bindings.size(), 1u);
    // The binding names the block device as "loop4", without the /dev/ that the mount call uses.
    EXPECT_EQ(bench.bindings[0], (SectorProbeBlockBinding{1, {"loop4", 104, boot}, bench.registration}));
    // A block mount returns no URL, so the first lookup has to find the mount without one.
    EXPECT_EQ(bench.queries[0].serviceURL, std::nullopt);
}

// No case reaches "lease", and nothing is recorded that takes a mount back. Where "path" is in the
// list, the service was mounted before the check failed and stays so.
TEST(NativeServiceMount, EdgesFailWithTheirErrorLeavingWhatWasMounted) {
    struct Case {
        const char* name;
        std::function<void(ServiceMountBench&, NativeServiceMountSession&)> arrange;
        int error;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"empty transport cell",
         [](ServiceMountBench&, NativeServiceMountSession& s) { s.blockTransport = true; },
         ESTALE,
         {"prepare"}},
        {"no raw service mount",
         [](ServiceMountBench& b, NativeServiceMountSession&) { b.table.reset(); },
         ESTALE,
         {"prepare", "access", "path"}},
        {"another source",
         [](ServiceMountBench& b, NativeServiceMountSession&) { b.table->identity.source = "/home/u/Other.tvc"; },
         ESTALE,
         {"prepare", "access", "path"}},
        {"required lease missing",
         [](ServiceMountBench& b, NativeServiceMountSession&) { b.lease = false; },
         ESTALE,
         {"prepare", "access", "path"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceMountBench bench;
        // Starts from a table that would pass, so that each case breaks one thing only. It has to
        // be set before arrange, which may edit the entry in place.
        bench.table = NativeTVCServiceMount{StorageURL::fileURL(bench.service), {77, bench.container.path()}};
        NativeServiceMountSession session = bench.pathSession(true);
        c.arrange(bench, session);
        NativeTVCServiceMount mounted;
        EXPECT_EQ(bench.mount(session, &mounted), c.error);
        std::vector<std::string> kinds;
        // Keeps the first word, so "path /home/u/Vault.tvc read-only" becomes "path". "prepare"
        // has no space; find then gives npos and substr returns the whole word.
        for (const std::string& call : bench.calls) kinds.push_back(call.substr(0, call.find(' ')));
        EXPECT_EQ(kinds, c.calls);
    }
}

}  // namespace
}  // namespace tessarine::testing
