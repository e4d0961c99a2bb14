// The teardown of a native session's raw service volume and decrypted image,
// as the application runs it: the mount proofs go through the live look-up
// over a simulated mount table, the image tool is the simulated disk world,
// pauses run on the manual clock, and the unmount tools act on the table.

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "app/runtime/clock.h"
#include "app/volumes/native/native_image_detach.h"
#include "app/volumes/native/native_service_unmount.h"
#include "app/volumes/native/native_transport_image.h"
#include "app/volumes/system/live_native_teardown.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/simulated_disk_world.h"

namespace tessarine::testing {
namespace {

const std::string kTeardownRoot = "/media/u";
const StorageURL kTeardownContainer = StorageURL::fileURL("/home/u/Vault.tvc");
constexpr uint64_t kServiceMountID = 4242;

int teardownError(const std::exception_ptr& failure) {
    if (!failure) return 0;
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& error) {
        return error.errorCode();
    } catch (...) {
        return -1;
    }
}

// A session's raw service volume on the simulated world, the tools that
// unmount it, and every step the teardown takes, in one list of events.
struct TeardownBench {
    SimulatedDiskWorld world;
    ManualClock clock;
    NativeRegistration registration = nativeRegistrationFor(randomUuid());
    NativeTeardownSession session;
    // "umount ...", "diskutil unmount ...", "flush <path>" in call order.
    std::vector<std::string> events;
    std::vector<std::string> log;
    std::vector<std::string> stages;
    // Statuses of the next unmount commands; 0 unmounts, others leave the mount.
    std::vector<int32_t> unmountAnswers;
    // The mount goes (as an outside unmount would) while a failing tool runs.
    bool vanishWhileFailing = false;

    TeardownBench() { session.containerURL = kTeardownContainer; }

    std::string servicePoint() const { return kTeardownRoot + "/Tessarine RAW " + registration.requestID.text(); }
    StorageURL serviceURL() const { return StorageURL::fileURL(servicePoint()); }
    NativeTVCServiceIdentity identity() const { return {kServiceMountID, serviceSource()}; }
    std::string serviceSource() const {
        return session.blockTransport && *session.transportImage ? (*session.transportImage)->device
                                                                 : kTeardownContainer.path();
    }

    // The service volume as tessarinefs mounts it: nobrowse, and read-only
    // when the registration is.
    KernelMountTable::Entry serviceEntry() const {
        KernelMountTable::Entry entry;
        entry.point = servicePoint();
        entry.source = serviceSource();
        entry.filesystem = "tessarine";
        entry.owner = uint32_t(::getuid());
        entry.mountFlags = KernelMountTable::kDoNotBrowse | (registration.readOnly ? KernelMountTable::kReadOnly : 0);
        entry.fileSystemID = kServiceMountID;
        return entry;
    }
    void mount(KernelMountTable::Entry entry) {
        std::lock_guard<std::mutex> guard(lock_);
        table_.push_back(std::move(entry));
    }
    bool mounted() const {
        std::lock_guard<std::mutex> guard(lock_);
        return !table_.empty();
    }
    // The block route over a transport image attached in the world.
    void useTransport() {
        session.blockTransport = true;
        const std::string device = world.attach(kTeardownContainer.path(), 1 << 20, true);
        const SectorProbeBlockIdentity block = world.blockIdentity(device.substr(5));
        *session.transportImage =
            NativeTVCTransportImage{device, kTeardownContainer, block.registryEntryID, block.bootSessionUUID};
    }
    // The decrypted image attached from the service volume's "disk.raw".
    NativeTVCImage attachImage() {
        const std::string raw = servicePoint() + "/disk.raw";
        const std::string device = world.attach(raw, 1 << 19, true);
        const SectorProbeBlockIdentity block = world.blockIdentity(device.substr(5));
        return {device, StorageURL::fileURL(raw), block.registryEntryID, block.bootSessionUUID};
    }

    NativeTeardownOperations operations() {
        NativeTeardownOperations o;
        o.run = [this](std::string executable, std::vector<std::string> arguments,
                       std::optional<std::chrono::nanoseconds>) -> QCoro::Task<ProcessResult> {
            co_return runTool(executable, arguments);
        };
        o.sleep = [this](std::chrono::nanoseconds duration) { return clock.sleep(duration); };
        o.log = [this](std::string line) { log.push_back(std::move(line)); };
        o.checkpoint = [this](std::string stage, Uuid requestID) -> QCoro::Task<void> {
            EXPECT_EQ(requestID, registration.requestID);
            stages.push_back(stage);
            co_return;
        };
        o.findServiceMount = [this](RawServiceMountQuery query) {
            std::vector<KernelMountTable::Entry> snapshot;
            {
                std::lock_guard<std::mutex> guard(lock_);
                snapshot = table_;
            }
            return findRawServiceMountIn(query, snapshot, kTeardownRoot);
        };
        o.blockIdentity = [this](std::string name) { return world.blockIdentity(name); };
        o.flushImage = [this](StorageURL raw) {
            std::lock_guard<std::mutex> guard(lock_);
            events.push_back("flush " + raw.path());
        };
        o.checkImageIdentity = [this](NativeTVCImage image) {
            // The live check with the world's devices standing for the kernel's.
            if (image.registryEntryID.has_value() != image.bootSessionUUID.has_value())
                throw PlatformError::posix(ESTALE);
            if (!image.registryEntryID) return;
            const SectorProbeBlockIdentity now = world.blockIdentity(image.device.substr(5));
            if (now.registryEntryID != *image.registryEntryID || now.bootSessionUUID != *image.bootSessionUUID)
                throw PlatformError::posix(ESTALE);
        };
        NativeTransportOperations transport = world.operations(&log);
        o.recordedTransport = [transport](StorageURL url, SectorProbeRegistration r) {
            return recordedTransportImage(transport, std::move(url), std::move(r));
        };
        return o;
    }

    int unmount(std::optional<NativeTVCServiceIdentity> recorded, bool forced = false) {
        return teardownError(outcomeOf(
            unmountServiceVolume(operations(), session, serviceURL(), registration, std::move(recorded), forced)));
    }
    int detach(std::optional<NativeTVCImage> image, bool forced, std::optional<NativeTVCServiceIdentity> recorded) {
        return teardownError(outcomeOf(detachImageDevice(operations(), session, serviceURL(), std::move(image),
                                                         registration, std::move(recorded), forced)));
    }
    std::vector<std::chrono::nanoseconds> pauses() const { return clock.sleeps(); }
    // Whatever ran besides listings: unmount tools, flushes and image detaches.
    std::vector<std::string> actions() const {
        std::vector<std::string> all;
        {
            std::lock_guard<std::mutex> guard(lock_);
            all = events;
        }
        for (const std::string& call : world.calls())
            if (call.starts_with("hdiutil detach")) all.push_back(call);
        return all;
    }

private:
    ProcessResult runTool(const std::string& executable, const std::vector<std::string>& arguments) {
        const bool umount = executable == kNativeUnmountTool;
        if (!umount && !(executable == kNativeDiskTool && !arguments.empty() && arguments[0] == "unmount"))
            return world.run(executable, arguments);
        std::lock_guard<std::mutex> guard(lock_);
        std::string call = umount ? "umount" : "diskutil";
        for (const std::string& argument : arguments) call += " " + argument;
        events.push_back(call);
        int32_t status = 0;
        if (!unmountAnswers.empty()) {
            status = unmountAnswers.front();
            unmountAnswers.erase(unmountAnswers.begin());
        }
        if (status == 0 || vanishWhileFailing)
            std::erase_if(table_, [&](const auto& e) { return e.point == arguments.back(); });
        return {status, status == 0 ? "" : "Resource busy"};
    }

    mutable std::mutex lock_;
    std::vector<KernelMountTable::Entry> table_;
};

const std::chrono::nanoseconds kOneSecond = std::chrono::seconds(1);

TEST(NativeServiceUnmount, RetriesABusyToolTwiceAndStopsAtOnceOnATimeout) {
    const struct {
        const char* name;
        std::vector<int32_t> answers;
        bool vanish;
        int error;
        size_t runs;
        std::vector<std::chrono::nanoseconds> pauses;
        bool stillMounted;
    } cases[] = {
        {"busy three times", {1, 1, 1}, false, EBUSY, 3, {kOneSecond, kOneSecond}, true},
        {"success at the second attempt", {1, 0}, false, 0, 2, {kOneSecond}, false},
        {"a timed-out tool", {ProcessResult::kTimedOut}, false, ETIMEDOUT, 1, {}, true},
        {"a tool that fails to start counts as busy",
         {ProcessResult::kLaunchFailed, 0},
         false,
         0,
         2,
         {kOneSecond},
         false},
        {"the mount vanishes between attempts", {1}, true, 0, 1, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeardownBench bench;
        bench.mount(bench.serviceEntry());
        bench.unmountAnswers = c.answers;
        bench.vanishWhileFailing = c.vanish;
        EXPECT_EQ(bench.unmount(bench.identity()), c.error);
        const std::string expected = "diskutil unmount " + bench.servicePoint();
        EXPECT_EQ(bench.actions(), std::vector<std::string>(c.runs, expected));
        EXPECT_EQ(bench.pauses(), c.pauses);
        EXPECT_EQ(bench.mounted(), c.stillMounted);
        EXPECT_EQ(bench.stages, c.error ? std::vector<std::string>{} : std::vector<std::string>{"service-unmounted"});
        if (c.error == ETIMEDOUT) {
            EXPECT_EQ(bench.log,
                      std::vector<std::string>{"native TVC service unmount failed status=-2: Resource busy"});
        }
    }
}

TEST(NativeServiceUnmount, LeavesAMountItCannotProveAlone) {
    const struct {
        const char* name;
        std::function<void(TeardownBench&, KernelMountTable::Entry&)> arrange;
        bool withIdentity;
        int error;
    } cases[] = {
        {"another container as source",
         [](TeardownBench&, KernelMountTable::Entry& e) { e.source = "/home/u/Other.tvc"; }, false, ESTALE},
        {"not mounted nobrowse",
         [](TeardownBench&, KernelMountTable::Entry& e) { e.mountFlags &= ~KernelMountTable::kDoNotBrowse; }, true,
         ESTALE},
        {"writable for a read-only registration",
         [](TeardownBench&, KernelMountTable::Entry& e) { e.mountFlags &= ~KernelMountTable::kReadOnly; }, true,
         ESTALE},
        {"remounted since it was recorded", [](TeardownBench&, KernelMountTable::Entry& e) { e.fileSystemID += 1; },
         true, ESTALE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeardownBench bench;
        KernelMountTable::Entry entry = bench.serviceEntry();
        c.arrange(bench, entry);
        bench.mount(entry);
        EXPECT_EQ(bench.unmount(c.withIdentity ? std::optional(bench.identity()) : std::nullopt), c.error);
        EXPECT_TRUE(bench.actions().empty());
        EXPECT_TRUE(bench.mounted());
        EXPECT_TRUE(bench.stages.empty());
    }
}

TEST(NativeServiceUnmount, NothingMountedPassesAndAForcedUnmountNeedsARecordedIdentity) {
    TeardownBench bench;
    EXPECT_EQ(bench.unmount(std::nullopt), 0);
    EXPECT_TRUE(bench.actions().empty());
    EXPECT_EQ(bench.stages, std::vector<std::string>{"service-unmounted"});

    TeardownBench unrecorded;
    unrecorded.mount(unrecorded.serviceEntry());
    EXPECT_EQ(unrecorded.unmount(std::nullopt, true), ESTALE);
    EXPECT_TRUE(unrecorded.actions().empty());
    EXPECT_TRUE(unrecorded.mounted());

    TeardownBench forced;
    forced.mount(forced.serviceEntry());
    EXPECT_EQ(forced.unmount(forced.identity(), true), 0);
    EXPECT_EQ(forced.actions(), std::vector<std::string>{"diskutil unmount force " + forced.servicePoint()});
    EXPECT_FALSE(forced.mounted());
}

TEST(NativeServiceUnmount, TheBlockRouteFlushesAWritableImageUnlessForcedAndProvesTheTransport) {
    const struct {
        const char* name;
        bool readOnly;
        bool forced;
        std::vector<std::string> steps;  // {} for the ESTALE rows
        std::function<void(TeardownBench&, KernelMountTable::Entry&)> arrange;
    } cases[] = {
        {"writable, unforced", false, false, {"flush", "umount"}, nullptr},
        {"writable, forced", false, true, {"umount -f"}, nullptr},
        {"read-only", true, false, {"umount"}, nullptr},
        {"the transport device was given to another image",
         true,
         false,
         {},
         [](TeardownBench& b, KernelMountTable::Entry&) {
             b.world.reuse((*b.session.transportImage)->device, "/home/u/Other.tvc", 1 << 20);
         }},
        {"served from another device",
         true,
         false,
         {},
         [](TeardownBench& b, KernelMountTable::Entry& e) {
             e.source = b.world.attach("/home/u/Other.tvc", 1 << 20, true);
         }},
        {"no transport image recorded",
         true,
         false,
         {},
         [](TeardownBench& b, KernelMountTable::Entry&) { b.session.transportImage->reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeardownBench bench;
        bench.registration.readOnly = c.readOnly;
        bench.useTransport();
        KernelMountTable::Entry entry = bench.serviceEntry();
        const NativeTVCServiceIdentity identity = bench.identity();
        if (c.arrange) c.arrange(bench, entry);
        bench.mount(entry);
        EXPECT_EQ(bench.unmount(identity, c.forced), c.steps.empty() ? ESTALE : 0);
        std::vector<std::string> expected;
        for (const std::string& step : c.steps)
            expected.push_back(step == "flush" ? "flush " + bench.servicePoint() + "/disk.raw"
                                               : step + " " + bench.servicePoint());
        EXPECT_EQ(bench.actions(), expected);
        EXPECT_EQ(bench.mounted(), c.steps.empty());
    }
}

TEST(NativeServiceUnmount, ABlockUnmountThatTimesOutIsLogged) {
    TeardownBench bench;
    bench.useTransport();
    bench.mount(bench.serviceEntry());
    bench.unmountAnswers = {ProcessResult::kTimedOut};
    EXPECT_EQ(bench.unmount(bench.identity()), ETIMEDOUT);
    EXPECT_EQ(bench.log, std::vector<std::string>{"bound FSKit block unmount failed status=-2: Resource busy"});
}

TEST(NativeImageDetach, DetachesOnlyAProvenImageAndSucceedsOnlyWhenItIsGone) {
    const struct {
        const char* name;
        bool recorded;
        bool forced;
        std::function<void(TeardownBench&, NativeTVCImage&)> arrange;
        int error;
        bool detachRuns;
        bool listingRuns;
    } cases[] = {
        {"recorded and attached", true, false, nullptr, 0, true, true},
        {"recorded and attached, forced", true, true, nullptr, 0, true, true},
        {"found through the service mount", false, false, nullptr, 0, true, true},
        {"not attached", true, false, [](TeardownBench& b, NativeTVCImage& i) { b.world.detachOutside(i.device); }, 0,
         false, true},
        {"not attached, forced", true, true,
         [](TeardownBench& b, NativeTVCImage& i) { b.world.detachOutside(i.device); }, 0, false, true},
        {"the raw path attached twice", true, false,
         [](TeardownBench& b, NativeTVCImage& i) { b.world.attach(i.rawURL.path(), 1 << 19, true); }, ESTALE, false,
         true},
        {"attached on another device than recorded", true, false,
         [](TeardownBench&, NativeTVCImage& i) { i.device = "/dev/loop7"; }, ESTALE, false, true},
        {"the device is another medium now", true, false,
         [](TeardownBench& b, NativeTVCImage& i) { b.world.reuse(i.device, i.rawURL.path(), 1 << 19); }, ESTALE, false,
         true},
        {"forced without a record", false, true, nullptr, ESTALE, false, false},
        {"half an identity", true, false, [](TeardownBench&, NativeTVCImage& i) { i.bootSessionUUID.reset(); }, ESTALE,
         false, false},
        {"the tool says done but the image stays", true, false,
         [](TeardownBench& b, NativeTVCImage&) { b.world.ignoreNextDetach(); }, EBUSY, true, true},
        {"the tool fails", true, false,
         [](TeardownBench& b, NativeTVCImage& i) { b.world.mountPartition(i.device, true); }, EBUSY, true, true},
        {"a mounted partition, forced", true, true,
         [](TeardownBench& b, NativeTVCImage& i) { b.world.mountPartition(i.device, true); }, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeardownBench bench;
        bench.mount(bench.serviceEntry());
        NativeTVCImage image = bench.attachImage();
        const std::string device = image.device;
        if (c.arrange) c.arrange(bench, image);
        bench.world.clearCalls();
        EXPECT_EQ(bench.detach(c.recorded ? std::optional(image) : std::nullopt, c.forced, bench.identity()), c.error);
        std::vector<std::string> detaches;
        if (c.detachRuns) detaches.push_back(std::string("hdiutil detach ") + (c.forced ? "-force " : "") + device);
        EXPECT_EQ(bench.actions(), detaches);
        EXPECT_EQ(!bench.world.calls().empty(), c.listingRuns);
        const bool detached = c.error == 0 && c.detachRuns;
        EXPECT_EQ(bench.stages, detached ? std::vector<std::string>{"image-detached"} : std::vector<std::string>{});
    }
}

TEST(NativeImageDetach, WithoutARecordedImageOrAServiceMountNothingRuns) {
    TeardownBench bench;
    bench.attachImage();
    bench.world.clearCalls();
    EXPECT_EQ(bench.detach(std::nullopt, false, bench.identity()), 0);
    EXPECT_TRUE(bench.world.calls().empty());
    EXPECT_TRUE(bench.stages.empty());
}

TEST(NativeImageDetach, TheBlockRouteTakesTheTransportFromItsReceipt) {
    TeardownBench bench;
    bench.useTransport();
    const NativeTVCTransportImage transport = **bench.session.transportImage;
    bench.world.receipts[bench.registration.requestID.text()] =
        SectorProbeBlockBinding{1, transportBlockIdentity(transport), bench.registration};
    bench.mount(bench.serviceEntry());
    const NativeTVCServiceIdentity identity = bench.identity();
    bench.session.transportImage->reset();
    bench.attachImage();
    // Without a recorded image the service mount must show the transport as its source.
    EXPECT_EQ(bench.detach(std::nullopt, false, identity), 0);
    EXPECT_EQ(*bench.session.transportImage, transport);
    EXPECT_EQ(bench.stages, std::vector<std::string>{"image-detached"});
}

}  // namespace
}  // namespace tessarine::testing
