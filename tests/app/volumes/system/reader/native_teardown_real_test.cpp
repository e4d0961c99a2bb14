// The teardown of a native session on the real components, as root: the
// container's transport loop device served by the shipped tessarinefs as a
// raw service volume, a loop device attached over its "disk.raw", then the
// decrypted image's detach and the service volume's unmount with a live
// volume manager's operations (the in-process disk and mount tools, the
// kernel's mount table). Every mount and device is undone by the fixtures
// whatever fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/records/block_bindings.h"
#include "app/records/registration_transactions.h"
#include "app/volumes/native/native_image_detach.h"
#include "app/volumes/native/native_service_unmount.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_native_teardown.h"
#include "app/volumes/system/live_native_teardown_operations.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/volume_manager.h"
#include "platform/disks/block_service_mount.h"
#include "platform/files/mount_root.h"
#include "platform/files/volume_facts.h"
#include "platform/fskit/host.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "sector/tvc_sector_disk.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {
namespace {

constexpr char kTeardownPassword[] = "teardown";

// Gives the first unmet requirement as the skip text; an empty string lets the test run.
std::string realTeardownSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes and attach loop devices";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (::access("/dev/loop-control", F_OK) != 0 || !programExists("losetup")) return "needs loop devices and losetup";
    return {};
}

// Blocking registry and device work refuses the main actor's thread.
template <class Work>
auto awayFromMainActor(Work work) {
    // Runs the work on a thread of its own and blocks until it is done, so lambdas may capture the
    // caller's locals by reference. get() also rethrows whatever the work threw.
    return std::async(std::launch::async, std::move(work)).get();
}

// A loop device over `file` made with losetup; detached at the end while it
// still serves the file (the code under test may have freed it, and another
// test taken the node).
class ServingLoop {
public:
    // losetup prints the node it chose, such as "/dev/loop7" and a newline, and the trailing
    // newline and spaces are trimmed off. When losetup fails device_ stays empty, so callers must
    // check device() before they use it.
    ServingLoop(std::string file, bool readOnly) : file_(std::move(file)) {
        std::vector<std::string> argv = {"losetup", "-f", "--show"};
        if (readOnly) argv.push_back("-r");
        argv.push_back(file_);
        if (runProgram(argv, &device_) != 0) device_.clear();
        while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
    }
    ~ServingLoop() { detachLoopServing(device_, file_); }
    // Not copyable, because a copy would detach the same device a second time.
    ServingLoop(const ServingLoop&) = delete;
    ServingLoop& operator=(const ServingLoop&) = delete;
    const std::string& device() const { return device_; }

private:
    std::string file_;
    std::string device_;
};

// Whatever is still mounted below the root at the end goes, and its host with it.
class MountsBelow {
public:
    explicit MountsBelow(std::string root) : root_(std::move(root)) {}
    ~MountsBelow() {
        // mounts() returns a list read in full beforehand, so unmounting does not disturb the
        // loop. MNT_DETACH takes a busy mount out of the tree as well, and the wait of up to 30
        // seconds then gives its host time to exit.
        for (const MountEntry& entry : mounts()) {
            ::umount2(entry.mountPoint.c_str(), MNT_DETACH);
            fskit::waitForHostExit(entry.mountPoint, std::chrono::seconds(30));
        }
    }
    MountsBelow(const MountsBelow&) = delete;
    MountsBelow& operator=(const MountsBelow&) = delete;
    // Reads the kernel's table afresh on each call, so the test can use it before and after the
    // teardown to see the state at that moment.
    std::vector<MountEntry> mounts() const {
        std::vector<MountEntry> found;
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line))
            if (auto entry = parseMountInfoLine(line); entry && liesBelow(entry->mountPoint, root_))
                found.push_back(*entry);
        return found;
    }

private:
    std::string root_;
};

// Whether a process runs the host for this mount point.
bool hostServes(const std::string& point) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        // The arguments in cmdline are separated by zero bytes. Reading through iterators into a
        // string keeps them, so find searches past the first argument. A process that ended
        // meanwhile reads as empty and does not match.
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (arguments.find(TESSARINEFS_PATH) != std::string::npos && arguments.find(point) != std::string::npos)
            return true;
    }
    return false;
}

// Looks for the path anywhere in losetup's list of backing files. An empty listing gives false, so
// absence only means something after the device has been seen in the list.
bool losetupListsBacking(const std::string& file) {
    std::string listing;
    runProgram({"losetup", "-l", "-n", "-O", "BACK-FILE"}, &listing);
    return listing.find(file) != std::string::npos;
}

// Opens the container with its real password to learn the geometry, builds a registration that
// matches the file on disk, and publishes it with the credentials. It does registry work, so the
// test calls it away from the main thread.
SectorProbeRegistration publishedRegistration(const PlaintextContainer& container) {
    // The length leaves out the terminating zero: "teardown" takes 9 bytes as an array and 8 as a
    // password.
    const std::span<const uint8_t> password(reinterpret_cast<const uint8_t*>(kTeardownPassword),
                                            sizeof kTeardownPassword - 1);
    SectorProbeRegistration registration;
    // The identity and the sector disk both come from this one descriptor, so they describe the
    // same file. It is closed only after the disk has been closed.
    const int fd = ::open(container.path().c_str(), O_RDONLY | O_CLOEXEC);
    const auto identity = SectorProbeSourceIdentity::fromDescriptor(fd);
    auto disk = TVCSectorDisk::open(fd, {password, {}, {}}, true);
    const auto geometry = disk->geometry();
    disk->close();
    ::close(fd);
    registration.version = 3;
    registration.requestID = randomUuid();
    registration.identifier = identity.identifier;
    registration.owner = uint32_t(::getuid());
    registration.sourceDevice = identity.device;
    registration.sourceInode = identity.inode;
    registration.sourceLength = identity.length;
    registration.headerDigest = identity.headerDigest;
    // The registration holds the geometry as the bytes of its JSON text, while the logical size is
    // also kept as a field of its own.
    const std::string geometryText = nlohmann::json(geometry).dump();
    registration.geometry.assign(geometryText.begin(), geometryText.end());
    registration.logicalSize = geometry.size;
    registration.readOnly = true;
    // Dated 1 before now and expiring 250 after that date, the registration has already begun when
    // it is published and has 249 left.
    registration.createdAt = ReferenceDate::now().adding(-1);
    registration.expiresAt = registration.createdAt.adding(250);
    const auto envelope = SectorProbeCredentialEnvelope::encodeCredentials(password, {}, std::nullopt);
    const auto capability = TVCKeyFileCapability::fromSelectedPath(container.path()).transferData();
    SectorProbeRegistry::publishEnvelopeRegistration(registration, envelope, capability);
    return registration;
}

TEST(NativeTeardownRealHost, TheImageOverDiskRawDetachesAndTheServiceVolumeUnmountsWithItsHost) {
    if (const std::string reason = realTeardownSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HostRuntime runtime("/dev/shm/tessarine-teardown-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    TemporaryFolder folder;
    PlaintextContainer container(folder.file("teardown.tvc"), 2 * 1024 * 1024, kTeardownPassword,
                                 [](uint64_t, uint8_t* plaintext, uint64_t count) {
                                     // The callback's count is in sectors of 512 bytes, hence the
                                     // multiplication; each plaintext byte becomes 0x5a.
                                     std::fill(plaintext, plaintext + count * 512, uint8_t(0x5a));
                                 });
    const SectorProbeRegistration registration = awayFromMainActor([&] { return publishedRegistration(container); });

    // The transport image, its records, and the service volume the host serves from it.
    ServingLoop transport(container.path(), true);
    ASSERT_FALSE(transport.device().empty());
    // Dropping the first 5 characters removes "/dev/", so "/dev/loop7" becomes "loop7".
    const SectorProbeBlockIdentity block =
        awayFromMainActor([&] { return SectorProbeBlockIdentity::forDevice(transport.device().substr(5)); });
    const SectorProbeBlockBinding binding{1, block, registration};
    // The records must be in place before the service mount. That call receives only the device
    // and its entry ID, neither password nor registration, and these records tie the device to the
    // registration.
    awayFromMainActor([&] {
        SectorProbeRegistry::storeBlockBinding(binding);
        SectorProbeRegistry::storeTransportReceipt(binding);
    });
    TVCBlockServiceMount::Mounters mounters;
    mounters.mountRoot = folder.file("volumes");
    mounters.host = TESSARINEFS_PATH;
    MountsBelow mounts(mounters.mountRoot);
    awayFromMainActor(
        [&] { TVCBlockServiceMount::mount(transport.device(), block.registryEntryID, true, 60, {}, mounters); });
    const std::string point = mounters.mountRoot + "/Tessarine RAW " + registration.requestID.text();
    // Exactly one mount is expected here, which makes the empty list at the end a real change.
    ASSERT_EQ(mounts.mounts().size(), 1u);
    ASSERT_TRUE(hostServes(point));

    // The decrypted image attached over "disk.raw".
    const std::string raw = point + "/disk.raw";
    ServingLoop image(raw, true);
    ASSERT_FALSE(image.device().empty());
    // Seeing the backing file listed now is what gives the check after the detach its weight.
    ASSERT_TRUE(losetupListsBacking(raw));
    const SectorProbeBlockIdentity imageBlock =
        awayFromMainActor([&] { return SectorProbeBlockIdentity::forDevice(image.device().substr(5)); });
    // Built from the device as it is now, with the entry ID and boot session read from the live
    // block device, so the detach is given a record of this very attachment.
    const NativeTVCImage recorded{image.device(), StorageURL::fileURL(raw), imageBlock.registryEntryID,
                                  imageBlock.bootSessionUUID, std::nullopt};

    // The application's own operations: tools through the live dispatch,
    // the mount table of this mount root.
    ScopedEnvironment mountRoot("TESSARINE_MOUNT_ROOT", mounters.mountRoot.c_str());
    TemporaryFolder managerFolder;
    LiveSystemOptions options;
    options.recentContainersFile = managerFolder.file("recent.json");
    options.defaults.emplace(std::filesystem::path(managerFolder.file("defaults.json")));
    bindLiveMounts(options);
    VolumeManager::Environment environment;
    environment.defaults.emplace(std::filesystem::path(managerFolder.file("manager-defaults.json")));
    VolumeManager manager(
        makeLiveVolumeManagerSystem(std::move(options)), [](const ImportantNotificationEvent&) {},
        std::move(environment));
    LiveNativeTeardownOperations operations(manager);
    NativeTeardownSession session;
    // The session is filled in by hand as one that uses the block route, with the same transport
    // device and identity that the binding was stored with.
    session.blockTransport = true;
    session.containerURL = StorageURL::fileURL(container.path());
    *session.transportImage =
        NativeTVCTransportImage{transport.device(), session.containerURL, block.registryEntryID, block.bootSessionUUID};
    // The service is looked up in the kernel's mount table by request ID and transport device.
    // Both teardown calls below are handed the identity found here, so it has to come from the
    // real mount.
    const std::optional<NativeTVCServiceMount> service =
        findRawServiceMountIn({std::nullopt, registration.requestID, true, std::nullopt, transport.device()},
                              KernelMountTable::scan(), mounters.mountRoot);
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->url.path(), point);

    // The image has to go first: its loop device holds "disk.raw" open, and an ordinary unmount of
    // the service volume would find it busy. A code of 0 stands for no error.
    EXPECT_EQ(
        testing::errorCodeOf(outcomeOf(detachImageDevice(*manager.system().host, operations, session, service->url,
                                                         recorded, registration, service->identity, false))),
        0);
    EXPECT_FALSE(losetupListsBacking(raw));

    EXPECT_EQ(testing::errorCodeOf(outcomeOf(
                  unmountServiceVolume(operations, session, service->url, registration, service->identity, false))),
              0)
        << manager.log().toStdString();
    // Both are checked because an unmounted folder does not show that the process serving it has
    // ended.
    EXPECT_TRUE(mounts.mounts().empty());
    EXPECT_FALSE(hostServes(point));

    // The records are taken away in the reverse of the order they were stored: the receipt first,
    // then the binding.
    awayFromMainActor([&] {
        SectorProbeRegistry::removeTransportReceipt(binding);
        SectorProbeRegistry::removeBlockBinding(binding);
    });
}

}  // namespace
}  // namespace tessarine::testing
