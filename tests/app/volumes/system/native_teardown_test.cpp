// The teardown of a native session's raw service volume and decrypted image,
// as the application runs it, on the simulated disk world.

#include <gtest/gtest.h>

#include "tests/app/volumes/system/native_teardown_bench.h"

namespace tessarine::testing {
namespace {

// The pause the rows below expect between two attempts at a busy unmount.
const std::chrono::nanoseconds kOneSecond = std::chrono::seconds(1);
const UnmountFailure kBusy{"Resource busy"};
// Carries the same text as kBusy, so only the second field can make an unmount answer ETIMEDOUT
// instead of EBUSY.
const UnmountFailure kTimedOut{"Resource busy", true};

// Three busy answers give three commands with two pauses between them and then EBUSY: no pause
// follows the last attempt. A timeout ends the call after one command, without a pause. A mount
// that vanishes during a failing attempt counts as success, so that row expects 0 after one
// command.
TEST(NativeServiceUnmount, RetriesABusyUnmountTwiceAndStopsAtOnceOnATimeout) {
    const struct {
        const char* name;
        // The bench's answers to successive attempts; std::nullopt stands for an unmount that
        // succeeds.
        std::vector<std::optional<UnmountFailure>> answers;
        bool vanish;
        int error;
        size_t runs;
        std::vector<std::chrono::nanoseconds> pauses;
        bool stillMounted;
    } cases[] = {
        {"busy three times", {kBusy, kBusy, kBusy}, false, EBUSY, 3, {kOneSecond, kOneSecond}, true},
        {"success at the second attempt", {kBusy, std::nullopt}, false, 0, 2, {kOneSecond}, false},
        {"a timed-out unmount", {kTimedOut}, false, ETIMEDOUT, 1, {}, true},
        {"a failure without a reason counts as busy",
         {UnmountFailure{}, std::nullopt},
         false,
         0,
         2,
         {kOneSecond},
         false},
        {"the mount vanishes between attempts", {kBusy}, true, 0, 1, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeardownBench bench;
        bench.mount(bench.serviceEntry());
        bench.unmountAnswers = c.answers;
        bench.vanishWhileFailing = c.vanish;
        EXPECT_EQ(bench.unmount(bench.identity()), c.error);
        const std::string expected = "diskutil unmount " + bench.servicePoint();
        // This constructor repeats one string: "busy three times" expects three identical diskutil
        // lines, the timed-out row just one.
        EXPECT_EQ(bench.actions(), std::vector<std::string>(c.runs, expected));
        EXPECT_EQ(bench.pauses(), c.pauses);
        EXPECT_EQ(bench.mounted(), c.stillMounted);
        // The stage is reported whenever the result is 0, also when the mount vanished by itself;
        // an error must leave the list empty.
        EXPECT_EQ(bench.stages, c.error ? std::vector<std::string>{} : std::vector<std::string>{"service-unmounted"});
        if (c.error == ETIMEDOUT) {
            EXPECT_EQ(bench.log, std::vector<std::string>{"native TVC service unmount timed out: Resource busy"});
        }
    }
}

// Each row changes one property of an otherwise acceptable mount and expects ESTALE with the mount
// left in place.
TEST(NativeServiceUnmount, LeavesAMountItCannotProveAlone) {
    const struct {
        const char* name;
        std::function<void(TeardownBench&, KernelMountTable::Entry&)> arrange;
        // Only the first row passes no identity, so its refusal has to come from the source in the
        // mount entry.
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
        // The entry is altered before it is mounted, so the unmount finds the changed one in the
        // table from the start.
        c.arrange(bench, entry);
        bench.mount(entry);
        EXPECT_EQ(bench.unmount(c.withIdentity ? std::optional(bench.identity()) : std::nullopt), c.error);
        // With no command run and no stage reported, the refusal must have come before the first
        // attempt.
        EXPECT_TRUE(bench.actions().empty());
        EXPECT_TRUE(bench.mounted());
        EXPECT_TRUE(bench.stages.empty());
    }
}

TEST(NativeServiceUnmount, NothingMountedPassesAndAForcedUnmountNeedsARecordedIdentity) {
    TeardownBench bench;
    // An absent mount needs no identity and no command, yet it still reports the stage, as a real
    // unmount would.
    EXPECT_EQ(bench.unmount(std::nullopt), 0);
    EXPECT_TRUE(bench.actions().empty());
    EXPECT_EQ(bench.stages, std::vector<std::string>{"service-unmounted"});

    TeardownBench unrecorded;
    unrecorded.mount(unrecorded.serviceEntry());
    // The entry is unaltered, so the missing identity alone accounts for ESTALE. The same call
    // with an identity passes below.
    EXPECT_EQ(unrecorded.unmount(std::nullopt, true), ESTALE);
    EXPECT_TRUE(unrecorded.actions().empty());
    EXPECT_TRUE(unrecorded.mounted());

    TeardownBench forced;
    forced.mount(forced.serviceEntry());
    EXPECT_EQ(forced.unmount(forced.identity(), true), 0);
    EXPECT_EQ(forced.actions(), std::vector<std::string>{"diskutil unmount force " + forced.servicePoint()});
    EXPECT_FALSE(forced.mounted());
}

// After useTransport() the unmount issues umount instead of diskutil. A writable image is flushed
// first, but not when forced. The last three rows break one link each between the recorded
// transport image, its device and the mount's source, and all of them must end in ESTALE without
// any action.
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
             // The recorded device name stays valid but now serves another file, so comparing
             // names alone would not notice the change.
             b.world.reuse((*b.session.transportImage)->device, "/home/u/Other.tvc", 1 << 20);
         }},
        {"served from another device",
         true,
         false,
         {},
         [](TeardownBench& b, KernelMountTable::Entry& e) {
             // Here the recorded transport stays intact and only the mount's source names a second
             // device.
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
        // The row's mode is set before the transport, the entry and the identity are requested
        // from the bench.
        bench.registration.readOnly = c.readOnly;
        bench.useTransport();
        KernelMountTable::Entry entry = bench.serviceEntry();
        // Taken before arrange runs, so it holds the state from before the row's change, as a
        // recorded identity would.
        const NativeTVCServiceIdentity identity = bench.identity();
        // The first three rows hold an empty std::function, and calling that would throw.
        if (c.arrange) c.arrange(bench, entry);
        bench.mount(entry);
        // An empty step list doubles as the mark of a refused row, here and for the mounted()
        // check below.
        EXPECT_EQ(bench.unmount(identity, c.forced), c.steps.empty() ? ESTALE : 0);
        // The flush names the disk.raw file inside the mount, every other step the mount point.
        // "writable, unforced" therefore expects "flush <point>/disk.raw" followed by "umount
        // <point>", in that order.
        std::vector<std::string> expected;
        for (const std::string& step : c.steps)
            expected.push_back(step == "flush" ? "flush " + bench.servicePoint() + "/disk.raw"
                                               : step + " " + bench.servicePoint());
        EXPECT_EQ(bench.actions(), expected);
        EXPECT_EQ(bench.mounted(), c.steps.empty());
    }
}

// The same timed-out answer as on the diskutil route, but the log line has its own wording here.
TEST(NativeServiceUnmount, ABlockUnmountThatTimesOutIsLogged) {
    TeardownBench bench;
    bench.useTransport();
    bench.mount(bench.serviceEntry());
    bench.unmountAnswers = {kTimedOut};
    EXPECT_EQ(bench.unmount(bench.identity()), ETIMEDOUT);
    EXPECT_EQ(bench.log, std::vector<std::string>{"bound FSKit block unmount timed out: Resource busy"});
}

// A result of 0 means the image is gone, not that a detach ran: an image that was not attached
// also passes. The tool's own success is not enough either, since an image that stays listed gives
// EBUSY, while one that disappears after a few more listings still passes. A mounted partition
// blocks a plain detach but not a forced one.
TEST(NativeImageDetach, DetachesOnlyAProvenImageAndSucceedsOnlyWhenItIsGone) {
    const struct {
        const char* name;
        // Whether the call receives the image; without it, the service mount has to lead to it.
        bool recorded;
        bool forced;
        std::function<void(TeardownBench&, NativeTVCImage&)> arrange;
        int error;
        bool detachRuns;
        // False for the two rows that are refused on their arguments alone, before the disk world
        // is asked anything.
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
        {"the kernel defers the detach for a few listings", true, false,
         [](TeardownBench& b, NativeTVCImage&) { b.world.deferNextDetach(3); }, 0, true, true},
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
        // Mounted for every row, because the row without a recorded image depends on it.
        bench.mount(bench.serviceEntry());
        NativeTVCImage image = bench.attachImage();
        // Copied before arrange, which may overwrite image.device, as the "/dev/loop7" row does.
        const std::string device = image.device;
        if (c.arrange) c.arrange(bench, image);
        // Drops the calls made while attaching and arranging, so the checks below see only those
        // of the detach.
        bench.world.clearCalls();
        EXPECT_EQ(bench.detach(c.recorded ? std::optional(image) : std::nullopt, c.forced, bench.identity()), c.error);
        std::vector<std::string> detaches;
        if (c.detachRuns) detaches.push_back(std::string("detach image ") + (c.forced ? "forced " : "") + device);
        EXPECT_EQ(bench.actions(), detaches);
        EXPECT_EQ(!bench.world.calls().empty(), c.listingRuns);
        // Separates the rows that return 0 after a detach from those that return 0 because nothing
        // was attached; only the former report the stage.
        const bool detached = c.error == 0 && c.detachRuns;
        EXPECT_EQ(bench.stages, detached ? std::vector<std::string>{"image-detached"} : std::vector<std::string>{});
    }
}

// The image is attached, but neither a record nor a service mount ties it to the session, so the
// call passes without even a listing.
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
    // Copied out, since the recorded value is reset below and the copy is what the recovered one
    // is compared with.
    const NativeTVCTransportImage transport = **bench.session.transportImage;
    // The receipt is filed under the registration's request ID and names the transport's block
    // identity.
    bench.world.receipts[bench.registration.requestID.text()] =
        SectorProbeBlockBinding{1, transportBlockIdentity(transport), bench.registration};
    bench.mount(bench.serviceEntry());
    const NativeTVCServiceIdentity identity = bench.identity();
    // From here on the receipt is the only place left that names the transport.
    bench.session.transportImage->reset();
    bench.attachImage();
    // Without a recorded image the service mount must show the transport as its source.
    EXPECT_EQ(bench.detach(std::nullopt, false, identity), 0);
    // The detach has also put the recovered transport back into the session's record.
    EXPECT_EQ(*bench.session.transportImage, transport);
    EXPECT_EQ(bench.stages, std::vector<std::string>{"image-detached"});
}

}  // namespace
}  // namespace tessarine::testing
