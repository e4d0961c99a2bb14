// End to end through the real hand-over store: the application publishes a
// registration and binds the container's read-only loop device, the block
// mount hands the device to the shipped tessarinefs, the raw volume serves the
// plaintext, and after the unmount the application retires every record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/records/block_bindings.h"
#include "app/records/hand_over_writers.h"
#include "app/records/registration_transactions.h"
#include "platform/disks/block_service_mount.h"
#include "platform/files/mount_root.h"
#include "platform/files/volume_facts.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_records.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "sector/tvc_sector_disk.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/support/host_runtime.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"

namespace {

// Declared as an array so that sizeof gives its length; that length counts the terminating zero,
// which the test leaves out of the password.
constexpr char kTransportPassword[] = "transport";

// Gives the plaintext byte for an offset, so writer and checker need no shared buffer. The first
// term repeats in each 512-byte sector, and the sector number added to it makes neighbouring
// sectors differ: offset 0 gives 0, offset 512 gives 1 and offset 513 gives 14. Data served one
// sector off therefore fails the comparison. Sectors 256 apart carry the same bytes.
uint8_t transportByte(uint64_t offset) { return uint8_t((offset * 13 + offset / 512) & 0xff); }

// The container attached read-only; detached at the end.
class TransportAttachment {
public:
    // With --show, losetup prints the node it picked, and the trailing newline has to go because
    // the name is used as a path and cut up later. A failed run leaves the device name empty,
    // which the test checks before going on.
    explicit TransportAttachment(const std::string& file) : file_(file) {
        if (tessarine::testing::runProgram({"losetup", "-r", "-f", "--show", file}, &device_) != 0) device_.clear();
        while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
    }
    // The product detaches the transport at eject: the node may be another test's by now.
    ~TransportAttachment() { tessarine::testing::detachLoopServing(device_, file_); }
    // A copy would detach the same device a second time from its own destructor.
    TransportAttachment(const TransportAttachment&) = delete;
    TransportAttachment& operator=(const TransportAttachment&) = delete;
    const std::string& device() const { return device_; }

private:
    std::string file_;
    std::string device_;
};

// Detaches whatever is still mounted below the folder at the end.
class TransportMountRoot {
public:
    explicit TransportMountRoot(std::string root) : root_(std::move(root)) {}
    ~TransportMountRoot() {
        // The loop runs over a list collected beforehand, so unmounting does not disturb it. It
        // matters when a failed assertion leaves the test early; after a normal unmount the list
        // is empty.
        for (const auto& entry : mounts()) {
            ::umount2(entry.mountPoint.c_str(), MNT_DETACH);
            tessarine::fskit::waitForHostExit(entry.mountPoint, std::chrono::seconds(30));
        }
    }
    // Reads the kernel's table afresh on each call, so the test can compare the state before and
    // after the unmount. Lines that do not parse are passed over, and a table that cannot be
    // opened gives an empty list.
    std::vector<tessarine::MountEntry> mounts() const {
        std::vector<tessarine::MountEntry> found;
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line))
            if (auto entry = tessarine::parseMountInfoLine(line);
                entry && tessarine::liesBelow(entry->mountPoint, root_))
                found.push_back(*entry);
        return found;
    }

private:
    std::string root_;
};

TEST(BlockMountEndToEnd, TransportImageServedByTheHostAndRecordsRetired) {
    if (auto reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (::access("/dev/loop-control", F_OK) != 0 || !tessarine::testing::programExists("losetup"))
        GTEST_SKIP() << "needs loop devices and losetup";
    // Locals are destroyed in reverse order, so the runtime declared here outlives the container,
    // the loop device and the mount.
    tessarine::testing::HostRuntime runtime("/dev/shm/tessarine-transport-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    tessarine::testing::TemporaryFolder folder;
    // The callback is given a first sector and a count in units of 512 bytes, and turns them into
    // plaintext offsets: sector 3 starts at offset 1536.
    tessarine::testing::PlaintextContainer container(folder.file("transport.tvc"), 2 * 1024 * 1024, kTransportPassword,
                                                     [](uint64_t first, uint8_t* plaintext, uint64_t count) {
                                                         for (uint64_t i = 0; i < count * 512; ++i)
                                                             plaintext[i] = transportByte(first * 512 + i);
                                                     });
    const std::span<const uint8_t> password(reinterpret_cast<const uint8_t*>(kTransportPassword),
                                            sizeof kTransportPassword - 1);

    // The registration as the application publishes it.
    tessarine::SectorProbeRegistration registration;
    {
        // One descriptor serves both the identity and the disk, and it is closed only after the
        // disk opened on it. The geometry is a copy, so it stays usable after both are closed.
        const int fd = ::open(container.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto identity = tessarine::SectorProbeSourceIdentity::fromDescriptor(fd);
        auto disk = tessarine::TVCSectorDisk::open(fd, {password, {}, {}}, true);
        const auto geometry = disk->geometry();
        disk->close();
        ::close(fd);
        struct stat facts {};
        ASSERT_EQ(::stat(container.path().c_str(), &facts), 0);
        registration.version = 3;
        // A fresh identifier for each run; it comes back below as part of the mount point's name.
        registration.requestID = tessarine::randomUuid();
        registration.identifier = identity.identifier;
        registration.owner = uint32_t(::getuid());
        registration.sourceDevice = identity.device;
        registration.sourceInode = identity.inode;
        registration.sourceLength = uint64_t(facts.st_size);
        registration.headerDigest = identity.headerDigest;
        // The registration carries the geometry as the bytes of its JSON text, without a
        // terminating zero.
        const std::string geometryText = nlohmann::json(geometry).dump();
        registration.geometry.assign(geometryText.begin(), geometryText.end());
        registration.logicalSize = geometry.size;
        registration.readOnly = true;
        // The start is set 1 back from now and the end 250 after that start, so now already lies
        // inside the period and 249 of it remain for the rest of the test.
        registration.createdAt = tessarine::ReferenceDate::now().adding(-1);
        registration.expiresAt = registration.createdAt.adding(250);
    }
    const auto envelope = tessarine::SectorProbeCredentialEnvelope::encodeCredentials(password, {}, std::nullopt);
    const auto capability = tessarine::TVCKeyFileCapability::fromSelectedPath(container.path()).transferData();
    // Published before the binding and the mount, which both depend on this registration.
    tessarine::SectorProbeRegistry::publishEnvelopeRegistration(registration, envelope, capability);

    TransportAttachment attached(container.path());
    ASSERT_FALSE(attached.device().empty());
    // Cuts off the five characters of "/dev/", so "/dev/loop7" becomes "loop7".
    const auto identity = tessarine::SectorProbeBlockIdentity::forDevice(attached.device().substr(5));
    // The same value is stored twice, as binding and as receipt, and is passed again to both
    // removals at the end.
    const tessarine::SectorProbeBlockBinding binding{1, identity, registration};
    tessarine::SectorProbeRegistry::storeBlockBinding(binding);
    tessarine::SectorProbeRegistry::storeTransportReceipt(binding);

    namespace blockMount = tessarine::TVCBlockServiceMount;
    // Points the mount at a folder of this test and at the tessarinefs binary whose path the build
    // supplies.
    blockMount::Mounters mounters;
    mounters.mountRoot = folder.file("volumes");
    mounters.host = TESSARINEFS_PATH;
    // Declared after the attachment so that it is destroyed first: the mount has to go before the
    // loop device under it is detached.
    TransportMountRoot root(mounters.mountRoot);
    // The number is derived here from the node's path and above from the device's identity. Both
    // describe one device, so they have to agree.
    const uint64_t entry = blockMount::registryEntryID(attached.device());
    EXPECT_EQ(entry, identity.registryEntryID);
    blockMount::mount(attached.device(), entry, true, 60, {}, mounters);
    const auto mounts = root.mounts();
    // A fatal check, because the lines below index the first element.
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].fileSystemType, "fuse.tessarine");
    EXPECT_EQ(mounts[0].mountPoint, mounters.mountRoot + "/Tessarine RAW " + registration.requestID.text());
    for (const char* option : {"ro", "noexec", "nosuid", "nodev"}) EXPECT_TRUE(mounts[0].hasMountOption(option));
    {
        // The inner scope closes the stream before the unmount, which an open file could otherwise
        // keep busy.
        std::ifstream image(mounts[0].mountPoint + "/disk.raw", std::ios::binary);
        ASSERT_TRUE(image.good());
        std::vector<uint8_t> served((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
        ASSERT_EQ(served.size(), container.dataSize());
        // ASSERT stops at the first wrong byte and prints its offset, where EXPECT would report
        // every following one too.
        for (size_t i = 0; i < served.size(); ++i) ASSERT_EQ(served[i], transportByte(i)) << i;
    }
    blockMount::unmount(attached.device(), entry, 30, {}, mounters);
    EXPECT_TRUE(root.mounts().empty());

    // The application retires everything once the extension closed the request.
    tessarine::SectorProbeRegistry::removeTransportReceipt(binding);
    // Records go in the reverse order of their making: receipt, binding, then the registration
    // they refer to.
    tessarine::SectorProbeRegistry::removeBlockBinding(binding);
    tessarine::SectorProbeRegistry::retireRegistration(registration);
    tessarine::SectorProbeRegistry::finalizeRegistration(registration);
    // The audit pairs each record's name with whether it still exists, so a leftover is reported
    // by name.
    for (const auto& [item, present] : tessarine::SectorProbeRegistry::auditItems(registration, identity))
        EXPECT_FALSE(present) << item;
}

}  // namespace
