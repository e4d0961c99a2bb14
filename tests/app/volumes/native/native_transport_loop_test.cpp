// The transport image on real loop devices, through the in-process image
// tool and disk facts, the hand-over keychain store and the registry's own checks. Root
// only; every device and mount is undone by the fixture.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/volumes/native/live_transport_records.h"
#include "app/volumes/native/native_transport_image.h"
#include "platform/disks/disk_image_tool.h"
#include "platform/disks/disk_inventory_adapter.h"
#include "platform/files/loop_devices.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "registry/storage_identity.h"
#include "tests/app/records/records_test_support.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/eventually.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {
namespace {

// Runs the transport attach and detach on real loop devices and reads the results back from sysfs
// and the hand-over store. The fixture makes a container file, files a registration that matches
// it, and supplies operations and disk queries that work inside this process. A test attaches,
// plants the worker receipt of a live or finished claimant, and then detaches; every detach here
// that is to succeed has a finished claimant planted first. Small sysfs and proc files are read up
// to the first white space, and a missing one reads as empty text.
std::string firstLine(const std::string& path) {
    std::string text;
    std::ifstream(path) >> text;
    return text;
}

// Which loop devices hold `file` now.
// The loop devices whose backing file is `file`, read from sysfs one device at
// a time: other tests attach and detach devices meanwhile, and a device that
// goes during the walk is simply not this file's (`losetup -j` may give up on
// such a walk and list nothing).
std::vector<std::string> devicesOf(const std::string& file) {
    std::vector<std::string> devices;
    std::error_code error;
    // With the error argument, a /sys/block that cannot be opened gives an empty walk instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 makes this a prefix test: "loop7" passes and "sda"
        // is skipped.
        if (name.rfind("loop", 0) != 0) continue;
        if (loopBackingFile(name) == file) devices.push_back("/dev/" + name);
    }
    return devices;
}

// The in-process image tool's images and the disk facts.
class LoopDiskQueries final : public NativeDiskQueries {
public:
    // These three answers are worked out directly and never suspend, so each call sees the devices
    // as they are at that moment.
    QCoro::Task<std::vector<LoopImage>> listImages() override { co_return attachedLoopImages(); }
    QCoro::Task<std::vector<DiskFacts>> listDisks() override { co_return wholeDisks(); }
    QCoro::Task<std::optional<DiskFacts>> diskInfo(std::string node) override { co_return diskFacts(node); }
};

// The live records over the in-process image tool.
class LoopTransport final : public LiveTransportRecords {
public:
    // The log is borrowed, not owned, and has to outlive this object.
    explicit LoopTransport(std::vector<std::string>* log) : log_(log) {}

    Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override {
        co_return attachLoopImage(request.imagePath, request.readOnly);
    }
    // The time limit is left unnamed and has no effect here, since the detach runs directly in
    // this process.
    Task<DiskToolAnswer> detachImage(std::string device, bool force, std::optional<std::chrono::nanoseconds>) override {
        co_return detachLoopImage(device, force);
    }
    void log(std::string line) override { log_->push_back(std::move(line)); }
    void storeTransportReceipt(SectorProbeBlockBinding binding) override {
        // Thrown before the base class is called, so the failure leaves no receipt in the store
        // while the device is already attached.
        if (failReceiptWrite) throw PlatformError::posix(EIO);
        LiveTransportRecords::storeTransportReceipt(binding);
    }

    // The receipt is not written (EIO).
    bool failReceiptWrite = false;

private:
    std::vector<std::string>* log_;
};

class TransportOnLoops : public ::testing::Test {
protected:
    // The kernel lets go of a detached loop device once the last opener (udev's
    // probe, under load) has closed it: shortly after, not always at once.
    bool detachedInTime() const {
        return eventually([this] { return devicesOf(container).empty(); });
    }

    void SetUp() override {
        // Comes before anything is created. TearDown still runs after a skip and then only resets
        // empty pointers.
        if (const std::string reason = HandlerAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
        images = std::make_unique<HandlerAttachedImages>();
        container = images->makeImage("Vault.tvc");
        ASSERT_FALSE(container.empty());
        url = StorageURL::fileURL(container);
        // The fixture's own store accesses all go through offMainThread, from creating the store
        // to releasing it.
        offMainThread([&] {
            store = std::make_unique<recordstest::ScopedRecordsStore>(recordstest::StoreKind::handOver);
            // Opened only to read the file's identity and closed straight after. O_CLOEXEC keeps
            // the descriptor out of programs started meanwhile.
            const int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
            const SectorProbeSourceIdentity identity = SectorProbeSourceIdentity::fromDescriptor(fd);
            ::close(fd);
            registration.version = 3;
            registration.requestID = randomUuid();
            // Identifier, device, inode, length and digest come from the real file, so the
            // registration describes the very container that gets attached.
            registration.identifier = identity.identifier;
            registration.owner = uint32_t(::getuid());
            registration.sourceDevice = identity.device;
            registration.sourceInode = identity.inode;
            registration.sourceLength = identity.length;
            registration.headerDigest = identity.headerDigest;
            registration.geometry = recordstest::bytesOf(R"({"sectorSize":512})");
            registration.logicalSize = identity.length;
            registration.readOnly = true;
            // Created 1 before now and expiring 300 after that, which is 299 after now, so the
            // present lies inside the period.
            registration.createdAt = ReferenceDate::now().adding(-1);
            registration.expiresAt = registration.createdAt.adding(300);
            const std::string request = registration.requestID.text();
            // The same encoded registration is stored twice: as the intent under the request ID,
            // and as the registration under the source key.
            store->items().add(handover::kIntentService, request, recordstest::bytesOf(registration.encode()));
            store->items().add(handover::kRegistrationService, registration.sourceKey(),
                               recordstest::bytesOf(registration.encode()));
        });
    }
    void TearDown() override {
        offMainThread([&] { store.reset(); });
        images.reset();
    }

    // The worker receipt of a claimant: the given process, or one that has exited.
    void claimedBy(std::optional<pid_t> live) {
        offMainThread([&] {
            auto worker = *SectorProbeWorkerIdentity::forProcess(live ? *live : ::getpid());
            // A process is identified by its ID together with its start time. Moving the start
            // back by one second describes a process that no longer exists, although the ID
            // belongs to this running test.
            if (!live) worker.startedSeconds -= 1;
            const SectorProbeWorkerReceipt receipt{registration.version, registration, worker, randomUuid()};
            store->items().add(handover::kWorkerService, registration.requestID.text(),
                               recordstest::bytesOf(receipt.encode()));
        });
    }
    // The image must not be null. It is written only when the attach succeeds.
    int attach(NativeTVCTransportImage* image) {
        auto attaching = [&]() -> QCoro::Task<void> {
            QCoro::Task<NativeTVCTransportImage> task = attachTransportImage(host, operations, url, registration);
            *image = co_await std::move(task);
        };
        return testing::errorCodeOf(outcomeOf(attaching()));
    }
    int detach(const std::optional<NativeTVCTransportImage>& image) {
        return testing::errorCodeOf(outcomeOf(detachTransportImage(host, operations, image, url, registration)));
    }
    bool receiptStored() {
        return offMainThread([&] {
            return store->items().exists(handover::kTransportReceiptService, registration.requestID.text()).value();
        });
    }
    bool bindingStored(const std::string& account) {
        return offMainThread([&] { return store->items().exists(handover::kBlockService, account).value(); });
    }

    std::unique_ptr<HandlerAttachedImages> images;
    std::unique_ptr<recordstest::ScopedRecordsStore> store;
    std::string container;
    StorageURL url;
    SectorProbeRegistration registration;
    // Declared before the operations, which keep its address.
    std::vector<std::string> log;
    LoopTransport operations{&log};
    LoopDiskQueries host;
};

TEST_F(TransportOnLoops, AttachRecordsTheDeviceAndAPlainDetachUndoesEverything) {
    NativeTVCTransportImage image;
    ASSERT_EQ(attach(&image), 0);
    ASSERT_EQ(devicesOf(container), std::vector<std::string>{image.device});
    // Cuts off the five characters of "/dev/", so "/dev/loop7" becomes "loop7", the name sysfs
    // uses.
    const std::string name = image.device.substr(5);
    std::string bootID = firstLine("/proc/sys/kernel/random/boot_id");
    // The kernel prints the boot ID in lower case while the UUID text is upper case. The cast
    // matters because toupper is undefined for negative values.
    for (char& c : bootID) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(image.bootSessionUUID->text(), bootID);
    const std::string diskseq = firstLine("/sys/block/" + name + "/diskseq");
    // Not every kernel offers diskseq. Where it is missing the text is empty and the comparison is
    // left out.
    if (!diskseq.empty()) {
        EXPECT_EQ(std::to_string(image.registryEntryID), diskseq);
    }
    const std::string account = "block:" + bootID + ":" + std::to_string(image.registryEntryID);
    EXPECT_TRUE(receiptStored());
    EXPECT_TRUE(bindingStored(account));
    EXPECT_EQ(firstLine("/sys/block/" + name + "/ro"), "1");

    // Without this the claim would not count as finished. The next test but one shows a live
    // claimant blocking the detach.
    claimedBy(std::nullopt);
    // The attach has logged its own line, and the comparison below expects the detach's line
    // alone.
    log.clear();
    EXPECT_EQ(detach(image), 0);
    EXPECT_TRUE(detachedInTime());
    EXPECT_FALSE(receiptStored());
    EXPECT_FALSE(bindingStored(account));
    EXPECT_EQ(log, std::vector<std::string>{kTransportRetiredLine});
}

TEST_F(TransportOnLoops, ANodeReusedByAnotherImageIsLeftAlone) {
    NativeTVCTransportImage image;
    ASSERT_EQ(attach(&image), 0);
    const std::string other = images->makeImage("other.img");
    // udev may still hold the fresh node open, which makes losetup refuse it for a moment.
    const std::string backing = "/sys/block/" + image.device.substr(5) + "/loop/backing_file";
    // The detach is repeated until sysfs no longer shows a backing file, which it does only while
    // the node is bound to one.
    ASSERT_TRUE(eventually([&] {
        runProgram({"losetup", "-d", image.device});
        return !std::filesystem::exists(backing);
    }));
    // Binds the other file to the very node that the receipt names. Another process may have taken
    // the node in between, and then the case cannot be set up.
    if (runProgram({"losetup", "-r", image.device, other}) != 0) GTEST_SKIP() << "the node was taken meanwhile";
    claimedBy(std::nullopt);
    EXPECT_EQ(detach(image), 0);
    EXPECT_FALSE(receiptStored());
    // Success here means that the records were retired, not that the node was detached: it still
    // holds the other file.
    EXPECT_EQ(devicesOf(other), std::vector<std::string>{image.device});
}

TEST_F(TransportOnLoops, ALiveClaimantKeepsDeviceAndRecords) {
    NativeTVCTransportImage image;
    ASSERT_EQ(attach(&image), 0);
    // Lives to the end of the test, so the claimant is still running when the detach looks for it.
    ExtensionNamedProcess extension;
    claimedBy(extension.pid());
    EXPECT_EQ(detach(image), EBUSY);
    EXPECT_TRUE(receiptStored());
    // The refusal must come before the device is touched, so the container is still on the same
    // node.
    EXPECT_EQ(devicesOf(container), std::vector<std::string>{image.device});
}

TEST_F(TransportOnLoops, AMountedFileSystemRefusesTheDetachUntilUnmounted) {
    NativeTVCTransportImage image;
    ASSERT_EQ(attach(&image), 0);
    claimedBy(std::nullopt);
    const std::string point = images->mount(image.device, "inside", true);
    // Without a real mount the EBUSY below would prove nothing.
    ASSERT_FALSE(point.empty());
    EXPECT_EQ(detach(image), EBUSY);
    EXPECT_TRUE(receiptStored());
    EXPECT_EQ(devicesOf(container), std::vector<std::string>{image.device});
    ASSERT_TRUE(images->unmount(point));
    // The refused attempt kept the receipt, so the same image can be detached once the mount is
    // gone.
    EXPECT_EQ(detach(image), 0);
    EXPECT_TRUE(detachedInTime());
    EXPECT_FALSE(receiptStored());
}

TEST_F(TransportOnLoops, AFailedReceiptWriteLeavesNoLoopDevice) {
    // Set before the attach, so the failure strikes while a real loop device is already bound to
    // the container.
    operations.failReceiptWrite = true;
    NativeTVCTransportImage image;
    EXPECT_EQ(attach(&image), EIO);
    EXPECT_TRUE(detachedInTime());
    EXPECT_FALSE(receiptStored());
}

}  // namespace
}  // namespace tessarine::testing
