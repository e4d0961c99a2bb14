/*
 * Attaches an image to a loop device, puts a block binding for it into an in-memory keychain, then
 * swaps a second image in behind the same device node. Before the swap the binding has to load and
 * verify. Afterwards the node has a new identity, for which no binding loads, and the old binding
 * fails with ESTALE against the new head. The test skips without root, losetup or a free loop
 * device.
 */
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "../support/loop_mount.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"
#include "registry_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using namespace registrytest;
namespace registry = SectorProbeRegistry;

// A loop device node this test attached; detached again on every path.
class AttachedLoop {
public:
    // On failure device_ stays empty, which tells the test to skip and the destructor to leave
    // losetup alone.
    explicit AttachedLoop(const std::string& image) {
        std::string device;
        if (testing::runProgram({"losetup", "-f", "--show", "-r", image}, &device) != 0) return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        device_ = device;
    }
    // Attaches another image to the same node once this one is detached.
    bool reattach(const std::string& image) {
        if (!detach()) return false;
        // Another process can take the node between the detach and this call. losetup then fails
        // and attached_ stays false, so the destructor does not detach a device that is not ours.
        if (testing::runProgram({"losetup", "-r", device_, image}) != 0) return false;
        attached_ = true;
        return true;
    }
    bool detach() {
        if (!attached_) return true;
        // A failed detach leaves attached_ true, so a later call tries again.
        attached_ = testing::runProgram({"losetup", "-d", device_}) != 0;
        return !attached_;
    }
    ~AttachedLoop() {
        if (!device_.empty()) detach();
    }
    const std::string& device() const { return device_; }
    std::string name() const { return device_.substr(device_.rfind('/') + 1); }

private:
    std::string device_;
    bool attached_ = true;
};

// Returns empty bytes, not a partial head, when the open fails or the read falls short.
Bytes headOf(const std::string& device, size_t length) {
    Bytes head(length);
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, head.data(), head.size(), 0) != ssize_t(head.size())) head.clear();
    if (fd >= 0) ::close(fd);
    return head;
}

TEST(BlockDeviceReplaced, AnotherImageUnderTheSameNameIsStale) {
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0 || !testing::programExists("losetup"))
        GTEST_SKIP() << "needs root, /dev/loop-control and losetup";
    ScratchFolder folder;
    const size_t size = 1 << 20;
    // Both images have the same size, so sourceLength fits either and cannot tell them apart.
    Bytes first = pattern(size, 21), second = pattern(size, 22);
    const std::string imageA = folder.write("a.img", std::string(first.begin(), first.end()));
    const std::string imageB = folder.write("b.img", std::string(second.begin(), second.end()));
    AttachedLoop loop(imageA);
    if (loop.device().empty()) GTEST_SKIP() << "no free loop device";

    const auto identity = SectorProbeBlockIdentity::forDevice(loop.name());
    const Bytes head = headOf(loop.device(), kStorageHeadBytes);
    ASSERT_EQ(head.size(), kStorageHeadBytes);
    SectorProbeRegistration g = sampleRegistration(3);
    g.identifier = storageIdentifier(head);
    const auto digest = sha256Digest(head);
    g.headerDigest.assign(digest.begin(), digest.end());
    g.sourceLength = size;
    g.logicalSize = 512;
    const SectorProbeBlockBinding binding{1, identity, g};
    // The binding must first hold for its own device, so that the ESTALE below can be put down to
    // the swap.
    EXPECT_EQ(posixCodeOf([&] { registry::verifyBlockBinding(binding, head); }), -1);

    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scope(items);
    items->storage[std::string(handover::kBlockService)][identity.blockKey()] = bytesOf(binding.encode());
    items->storage[std::string(handover::kRegistrationService)][g.sourceKey()] = bytesOf(g.encode());
    EXPECT_TRUE(registry::loadBlockBinding(identity, true));

    if (!loop.reattach(imageB)) GTEST_SKIP() << "the loop device was taken by another user";
    const auto replaced = SectorProbeBlockIdentity::forDevice(loop.name());
    // The device name is unchanged here, so the entry ID is what tells the two attachments apart.
    EXPECT_NE(replaced.registryEntryID, identity.registryEntryID);
    EXPECT_FALSE(registry::loadBlockBinding(replaced, true));
    EXPECT_EQ(posixCodeOf([&] { registry::verifyBlockBinding(binding, headOf(loop.device(), kStorageHeadBytes)); }),
              ESTALE);
}

}  // namespace
}  // namespace tessarine
