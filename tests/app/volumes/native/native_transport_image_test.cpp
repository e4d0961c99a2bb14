// The transport image on the simulated disk world: the attach with its
// records and its mend, and every outcome of the detach.

#include <gtest/gtest.h>

#include "app/volumes/native/native_transport_image.h"
#include "platform/process/run_process.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/simulated_disk_host.h"
#include "tests/support/simulated_transport.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {
namespace {

// Runs attachTransportImage and detachTransportImage against a simulated disk world and checks the
// error code, the devices and records left behind, and the log lines. Each bench owns one world
// that its transport and its host share, so a test can break or rearrange that world between the
// attach and the detach. The world also keeps a list of the calls made on it, which shows their
// order and proves that some were never made. Detach tests mostly attach first, change one
// circumstance, and then compare what remains.
const StorageURL kTransportContainer = StorageURL::fileURL("/home/u/Vault.tvc");
const std::string kOuterLine = kTransportRetiredLine;
const std::string kBootLine = kTransportPreviousBootLine;

// The world and the log are declared before the transport and the host because members are built
// in declaration order and both of those are handed the earlier ones.
struct TransportBench {
    SimulatedDiskWorld world;
    std::vector<std::string> log;
    // A fresh request ID for each bench. The registration asks for a read-only attach unless a
    // test changes it before calling attach().
    SectorProbeRegistration registration = nativeRegistrationFor(randomUuid());

    SimulatedTransport transport{world, &log};
    SimulatedDiskHost host{world};

    NativeTransportOperations& operations() { return transport; }

    // Runs the attach to its end and turns the outcome into an error code, 0 for success. The
    // caller's image is overwritten on failure too, then with a default one.
    int attach(NativeTVCTransportImage* image = nullptr) {
        NativeTVCTransportImage attached;
        auto attaching = [&]() -> QCoro::Task<void> {
            QCoro::Task<NativeTVCTransportImage> task =
                attachTransportImage(host, operations(), kTransportContainer, registration);
            // Reached only if the attach did not throw, so `attached` keeps its default value
            // after a failure.
            attached = co_await std::move(task);
        };
        const int error = testing::errorCodeOf(outcomeOf(attaching()));
        if (image) *image = attached;
        return error;
    }
    // Passing nullopt plays a session that has lost its image, so the detach has to work from the
    // stored receipt, if there is one.
    int detach(std::optional<NativeTVCTransportImage> image) {
        return testing::errorCodeOf(
            outcomeOf(detachTransportImage(host, operations(), std::move(image), kTransportContainer, registration)));
    }
    // True as soon as either kind of record exists. EXPECT_FALSE therefore proves that both are
    // gone, while EXPECT_TRUE proves only that at least one is left.
    bool hasRecords() const { return !world.receipts.empty() || !world.bindings.empty(); }
};

TEST(NativeTransportAttach, AttachesReadOnlyWithReceiptAndBinding) {
    TransportBench bench;
    NativeTVCTransportImage image;
    ASSERT_EQ(bench.attach(&image), 0);
    // The whole disk sorts before its partition.
    EXPECT_EQ(image.device, "/dev/loop0");
    EXPECT_EQ(image.sourceURL, kTransportContainer);
    // The entry ID is the device's disk sequence, which tells two uses of the same node name
    // apart.
    EXPECT_EQ(image.registryEntryID, bench.world.device("/dev/loop0")->diskSequence);
    EXPECT_EQ(image.bootSessionUUID, bench.world.boot());
    const std::vector<std::string> calls = bench.world.calls();
    // Guards the indexing of the first two calls below.
    ASSERT_GE(calls.size(), 2u);
    // The listing has to come before the attach: it is how a container that is attached already
    // gets noticed.
    EXPECT_EQ(calls[0], "list images");
    EXPECT_EQ(calls[1], "attach image " + kTransportContainer.path() + " read-only");
    EXPECT_EQ(calls.back(), "disk info /dev/loop0");

    const SectorProbeBlockIdentity identity = transportBlockIdentity(image);
    ASSERT_EQ(bench.world.receipts.count(bench.registration.requestID.text()), 1u);
    // Bindings are filed by boot and disk sequence, not by node name: sequence 7 gives
    // "block:<boot UUID>:7".
    const std::string key = "block:" + bench.world.boot().text() + ":" + std::to_string(image.registryEntryID);
    ASSERT_EQ(bench.world.bindings.count(key), 1u);
    EXPECT_EQ(bench.world.bindings.at(key), (SectorProbeBlockBinding{1, identity, bench.registration}));
    // Receipt and binding hold equal content under two keys, so the record can be found from the
    // request or from the block device.
    EXPECT_EQ(bench.world.receipts.at(bench.registration.requestID.text()), bench.world.bindings.at(key));
    EXPECT_EQ(bench.log, std::vector<std::string>{"attached owned encrypted transport /dev/loop0; no plaintext native "
                                                  "filesystem mounted"});

    // The recorded image is the attached one.
    EXPECT_EQ(QCoro::waitFor(recordedTransportImage(bench.operations(), kTransportContainer, bench.registration)),
              image);
}

TEST(NativeTransportAttach, RefusesAContainerAttachedAlready) {
    TransportBench bench;
    bench.world.attach(kTransportContainer.path(), 1 << 20, true);
    // Drops the call made by the arrangement, so the exact comparison below sees only what the
    // attach did.
    bench.world.clearCalls();
    EXPECT_EQ(bench.attach(), EBUSY);
    // The listing is the only call, so the refusal came before any attach was tried.
    EXPECT_EQ(bench.world.calls(), std::vector<std::string>{"list images"});
}

TEST(NativeTransportAttach, AFailureAfterTheAttachLeavesNoDevice) {
    struct Case {
        const char* name;
        std::function<void(TransportBench&)> arrange;
        int error;
    };
    // Each case breaks a step that follows a successful attach command. The size case gives the
    // file 2 << 20 = 2097152 bytes, twice the 1 << 20 other tests here use for this container, and
    // it ends in ESTALE where the two failing operations end in EIO.
    const Case cases[] = {
        {"the receipt write fails", [](TransportBench& b) { b.world.failReceiptWrite = true; }, EIO},
        {"the medium has another size", [](TransportBench& b) { b.world.sizes[kTransportContainer.path()] = 2 << 20; },
         ESTALE},
        {"the device query fails", [](TransportBench& b) { b.world.failNextDiskCall("disk info"); }, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportBench bench;
        c.arrange(bench);
        const int error = bench.attach();
        EXPECT_EQ(error, c.error);
        // The device had been attached by then, so a count of zero means the attach undid its own
        // work before it reported the error.
        EXPECT_EQ(bench.world.deviceCount(), 0u);
        EXPECT_FALSE(bench.hasRecords());
        // The success line must not appear for an attach that was rolled back.
        EXPECT_TRUE(bench.log.empty());
    }
}

TEST(NativeTransportAttach, ARacingAttachOfTheSameFileIsStaleAndOnlyOursIsUndone) {
    TransportBench bench;
    // The world lets a second attach of the same file slip in, which the earlier listing cannot
    // have seen.
    bench.world.raceNextAttach();
    EXPECT_EQ(bench.attach(), ESTALE);
    // Here loop0 is our device and loop1 the racer's. Undoing by file name instead of by device
    // would take both away.
    EXPECT_FALSE(bench.world.device("/dev/loop0"));
    EXPECT_TRUE(bench.world.device("/dev/loop1"));
    EXPECT_FALSE(bench.hasRecords());
}

TEST(NativeTransportAttach, AReadWriteRegistrationAttachesWritable) {
    TransportBench bench;
    bench.registration.readOnly = false;
    ASSERT_EQ(bench.attach(), 0);
    // The call text has no " read-only" suffix here, unlike the one for the default registration.
    EXPECT_EQ(bench.world.calls()[1], "attach image " + kTransportContainer.path());
    EXPECT_FALSE(bench.world.device("/dev/loop0")->readOnly);
}

TEST(NativeTransportAttach, AFailedAttachCommandOrNoDeviceIsEIO) {
    TransportBench bench;
    // A command that timed out is reported as EIO, and no device may stay behind.
    bench.world.failNextAttach(ProcessResult::kTimedOut);
    EXPECT_EQ(bench.attach(), EIO);
    EXPECT_EQ(bench.world.deviceCount(), 0u);
}

TEST(NativeTransportIdentity, OnlyWholeDisksWithAnIdentity) {
    const Uuid boot = randomUuid();
    EXPECT_EQ(transportBlockIdentity({"/dev/loop4", kTransportContainer, 9, boot}),
              (SectorProbeBlockIdentity{"loop4", 9, boot}));
    // Each image spoils one condition of the valid one above: a partition instead of the whole
    // disk, a zero disk sequence, no boot session, a node without "/dev/", and a disk that is not
    // a loop device.
    for (const NativeTVCTransportImage& image :
         {NativeTVCTransportImage{"/dev/loop4p1", kTransportContainer, 9, boot},
          NativeTVCTransportImage{"/dev/loop4", kTransportContainer, 0, boot},
          NativeTVCTransportImage{"/dev/loop4", kTransportContainer, 9, std::nullopt},
          NativeTVCTransportImage{"loop4", kTransportContainer, 9, boot},
          NativeTVCTransportImage{"/dev/sda", kTransportContainer, 9, boot}}) {
        SCOPED_TRACE(image.device);
        // errorCodeOf takes an exception pointer, so the throw is caught and handed over. If
        // nothing is thrown the pointer is empty and the expectation fails.
        EXPECT_EQ(testing::errorCodeOf([&] {
                      try {
                          transportBlockIdentity(image);
                      } catch (...) {
                          return std::current_exception();
                      }
                      return std::exception_ptr();
                  }()),
                  ESTALE);
    }
}

// The ten situations of a detach.
TEST(NativeTransportDetach, EveryOutcome) {
    struct Row {
        const char* name;
        // Arranges the world after a successful attach (or instead of one);
        // answers the image handed to the detach.
        std::function<std::optional<NativeTVCTransportImage>(TransportBench&, const NativeTVCTransportImage&)> arrange;
        // When false, no attach is made and arrange receives a default image, which it must not
        // rely on.
        bool attach;
        int error;
        // Compared with the count of all devices in the world, so an unrelated image that a row
        // attaches counts as well.
        bool deviceRemains;
        bool recordsRemain;
        std::vector<std::string> log;
    };
    const auto given = [](TransportBench&, const NativeTVCTransportImage& image) {
        return std::optional<NativeTVCTransportImage>(image);
    };
    // In these rows an error always leaves the device in place, keeps whatever records there were
    // and logs nothing, so a later detach can start from the same state. Success always leaves no
    // records, and it logs one line unless there was nothing to retire.
    const Row rows[] = {
        {"given image and receipt disagree",
         [](TransportBench&, const NativeTVCTransportImage& image) {
             // Only the disk sequence differs, for example 8 against a recorded 7. That is enough
             // for ESTALE, although the node and the container still match.
             auto other = image;
             other.registryEntryID += 1;
             return std::optional<NativeTVCTransportImage>(other);
         },
         true,
         ESTALE,
         true,
         true,
         {}},
        {"no image, no receipt, container not attached",
         [](TransportBench&, const NativeTVCTransportImage&) { return std::optional<NativeTVCTransportImage>(); },
         false,
         0,
         false,
         false,
         {}},
        {"no image, no receipt, container attached",
         [](TransportBench& b, const NativeTVCTransportImage&) {
             // Attached without a receipt, so nothing shows that this device belongs to the
             // registration, and it stays.
             b.world.attach(kTransportContainer.path(), 1 << 20, true);
             return std::optional<NativeTVCTransportImage>();
         },
         false,
         ESTALE,
         true,
         false,
         {}},
        {"hand-over not closed",
         [](TransportBench& b, const NativeTVCTransportImage& image) {
             b.world.handOverClosed = false;
             return std::optional<NativeTVCTransportImage>(image);
         },
         true,
         EBUSY,
         true,
         true,
         {}},
        {"recorded in an earlier boot",
         [](TransportBench& b, const NativeTVCTransportImage&) {
             // The other image is attached after the reboot, so a device exists that the old
             // receipt must not be applied to.
             b.world.reboot();
             b.world.attach("/srv/other.img", 1 << 20, true);
             return std::optional<NativeTVCTransportImage>();
         },
         true,
         0,
         true,
         false,
         {kTransportPreviousBootLine}},
        {"same boot, attached, identity and facts match", given, true, 0, false, false, {kTransportRetiredLine}},
        {"same boot, the node now another medium",
         [](TransportBench& b, const NativeTVCTransportImage& image) {
             // The node keeps its name but now holds another file. The records are retired and the
             // new medium stays, hence success with a device remaining.
             b.world.reuse(image.device, "/srv/other.img", 1 << 20);
             return std::optional<NativeTVCTransportImage>(image);
         },
         true,
         0,
         true,
         false,
         {kTransportRetiredLine}},
        {"same boot, device gone",
         [](TransportBench& b, const NativeTVCTransportImage& image) {
             // Someone else has detached the device already, so only the records are left to clear
             // and the result is success.
             b.world.detachOutside(image.device);
             return std::optional<NativeTVCTransportImage>(image);
         },
         true,
         0,
         false,
         false,
         {kTransportRetiredLine}},
        {"same boot, same medium present but not a tool image",
         [](TransportBench& b, const NativeTVCTransportImage& image) {
             b.world.hideFromImageTool(image.device);
             return std::optional<NativeTVCTransportImage>(image);
         },
         true,
         ESTALE,
         true,
         true,
         {}},
        {"the detach command fails",
         [](TransportBench& b, const NativeTVCTransportImage& image) {
             b.world.failNextDetach(1);
             return std::optional<NativeTVCTransportImage>(image);
         },
         true,
         EBUSY,
         true,
         true,
         {}},
        {"the same medium survives the detach",
         [](TransportBench& b, const NativeTVCTransportImage& image) {
             // The device outlives the detach request, so the request alone does not count as
             // proof and the records stay.
             b.world.ignoreNextDetach();
             return std::optional<NativeTVCTransportImage>(image);
         },
         true,
         EBUSY,
         true,
         true,
         {}},
        {"a mounted partition",
         [](TransportBench& b, const NativeTVCTransportImage& image) {
             b.world.mountPartition(image.device, true);
             return std::optional<NativeTVCTransportImage>(image);
         },
         true,
         EBUSY,
         true,
         true,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransportBench bench;
        NativeTVCTransportImage attached;
        if (row.attach) {
            ASSERT_EQ(bench.attach(&attached), 0);
        }
        // Has to follow the attach, since most rows alter the device that it returned.
        const std::optional<NativeTVCTransportImage> image = row.arrange(bench, attached);
        // The attach writes a log line and makes calls of its own. Both are cleared so that the
        // checks below see the detach alone.
        bench.log.clear();
        bench.world.clearCalls();
        EXPECT_EQ(bench.detach(image), row.error);
        EXPECT_EQ(bench.world.deviceCount() != 0, row.deviceRemains);
        EXPECT_EQ(bench.hasRecords(), row.recordsRemain);
        EXPECT_EQ(bench.log, row.log);
        if (row.log == std::vector<std::string>{kTransportPreviousBootLine}) {
            // A receipt from an earlier boot is settled from the record alone, without asking
            // about any disk.
            EXPECT_TRUE(bench.world.calls().empty());
        }
        // The row is picked by words in its name, so a change to that name has to be made here
        // too.
        if (std::string(row.name).find("another medium") != std::string::npos) {
            // The other image is untouched: no detach ran and it is still there.
            for (const std::string& call : bench.world.calls()) EXPECT_EQ(call.find("detach"), std::string::npos);
            EXPECT_EQ(bench.world.device(attached.device)->backingFile, "/srv/other.img");
        }
    }
}

TEST(NativeTransportDetach, ARetryAfterAFailureStartsAgainAndSucceeds) {
    TransportBench bench;
    NativeTVCTransportImage image;
    ASSERT_EQ(bench.attach(&image), 0);
    bench.world.mountPartition(image.device, true);
    EXPECT_EQ(bench.detach(image), EBUSY);
    EXPECT_TRUE(bench.hasRecords());
    // Lifting the cause is all the second attempt needs, because the refused detach kept its
    // records.
    bench.world.mountPartition(image.device, false);
    EXPECT_EQ(bench.detach(image), 0);
    EXPECT_EQ(bench.world.deviceCount(), 0u);
    EXPECT_FALSE(bench.hasRecords());
    // The session's image lost (the attach never returned): the receipt leads.
    TransportBench second;
    ASSERT_EQ(second.attach(&image), 0);
    // With no image given, success shows that the device was found through the receipt.
    EXPECT_EQ(second.detach(std::nullopt), 0);
    EXPECT_EQ(second.world.deviceCount(), 0u);
    EXPECT_FALSE(second.hasRecords());
}

TEST(NativeTransportDetach, RunsThroughTheSystemsHost) {
    TransportBench bench;
    FakeSystem fake;
    // Ties the fake system to the bench's world, so devices attached through system.host show up
    // in the counts below.
    bench.world.bind(fake);
    const VolumeManager::System system = fake.system();
    // The transport also gets the system's host, which lets the fake record the detach command.
    SimulatedTransport operations(bench.world, &bench.log, system.host);
    NativeTVCTransportImage image;
    auto attaching = [&]() -> QCoro::Task<void> {
        QCoro::Task<NativeTVCTransportImage> task =
            attachTransportImage(*system.host, operations, kTransportContainer, bench.registration);
        image = co_await std::move(task);
    };
    ASSERT_EQ(testing::errorCodeOf(outcomeOf(attaching())), 0);
    EXPECT_EQ(testing::errorCodeOf(outcomeOf(
                  detachTransportImage(*system.host, operations, image, kTransportContainer, bench.registration))),
              0);
    std::vector<std::vector<std::string>> detaches;
    for (const FakeCall& call : fake.calls())
        if (call.member == "detachImage") detaches.push_back(call.arguments);
    // Exactly one detach, of the whole disk, without force and with a limit of 30 seconds.
    EXPECT_EQ(detaches, (std::vector<std::vector<std::string>>{{"/dev/loop0", "false", "30s"}}));
    EXPECT_EQ(bench.world.deviceCount(), 0u);
}

}  // namespace
}  // namespace tessarine::testing
