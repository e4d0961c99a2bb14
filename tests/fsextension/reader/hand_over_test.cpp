// A container the application opened and handed over, served by the reader
// edition through the fake registry: the opener reaches the container only
// through the reader-origin descriptor, claims once and erases the envelope.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/interface/policy/storage_build_policy.h"
#include "fsextension/sector_probe_hand_over.h"
#include "platform/fskit/block_resource.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "sector/tvc_key_file_capability.h"
#include "sector/tvc_sector_disk.h"
#include "tests/fsextension/module_rig.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/thrown_error_code.h"
#include "tests/support/wipe_observer.h"

namespace {

using fsextension_test::FakeRegistryPort;
using tessarine::KeychainData;
using tessarine::KeychainError;
using tessarine::PlatformError;
using tessarine::randomUuid;
using tessarine::ReferenceDate;
using tessarine::SectorProbeRegistration;
using tessarine::StorageBuildPolicyError;
using tessarine::TVCSectorDisk;
using tessarine::Uuid;
using tessarine::fsextension::makeHandOverClaim;
using tessarine::fsextension::PathView;
using tessarine::fsextension::SectorProbeHandOver;
using tessarine::testing::thrownErrorCode;

constexpr char kHandOverPassword[] = "handed over";

// The first term repeats every 256 bytes, so the second adds the block number: offset 0 gives 0,
// and offset 4096 gives 28672 + 1, whose low byte is 1. Two 4096-byte blocks less than 1 MiB apart
// therefore differ, and data served from the wrong block shows.
uint8_t plaintextByte(uint64_t offset) { return uint8_t((offset * 7 + offset / 4096) & 0xff); }

KeychainData bytesOf(const std::string& text) { return KeychainData(text.begin(), text.end()); }

// A container with a known plaintext, its registration and the records the
// application hands over for it.
class HandOver {
public:
    // Builds the container first and then describes it, so the identity, length and geometry in
    // the registration are those of a real file. The version selects the form of the stored
    // credential; a read-write registration is for the refusal test.
    explicit HandOver(int64_t version = 3, bool readOnly = true)
        : container_(folder_.file("handed.tvc"), 2 * 1024 * 1024, kHandOverPassword,
                     [](uint64_t first, uint8_t* plaintext, uint64_t count) {
                         // The callback is given sector numbers: sector 8 starts at byte 4096, so
                         // its first byte is plaintextByte(4096), which is 1.
                         for (uint64_t i = 0; i < count * 512; ++i) plaintext[i] = plaintextByte(first * 512 + i);
                     }) {
        const int fd = ::open(container_.path().c_str(), O_RDONLY | O_CLOEXEC);
        const auto identity = tessarine::SectorProbeSourceIdentity::fromDescriptor(fd);
        const std::string_view password(kHandOverPassword);
        // Opened here just for its geometry, which goes into the registration as JSON and also
        // supplies the logical size.
        auto disk = TVCSectorDisk::open(
            fd, {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()), {}, {}},
            true);
        const auto geometry = disk->geometry();
        // The disk goes before the descriptor it was opened on, and both are gone before a test
        // opens the container.
        disk->close();
        ::close(fd);
        struct stat facts {};
        ::stat(container_.path().c_str(), &facts);

        registration.version = version;
        registration.requestID = randomUuid();
        registration.identifier = identity.identifier;
        registration.owner = uint32_t(::getuid());
        registration.sourceDevice = identity.device;
        registration.sourceInode = identity.inode;
        // The length of the container file, as opposed to logicalSize, which comes from the
        // geometry of the disk inside.
        registration.sourceLength = uint64_t(facts.st_size);
        // A fixed filler of 32 bytes, not computed from the container.
        registration.headerDigest.assign(32, 0x5a);
        registration.geometry = bytesOf(nlohmann::json(geometry).dump());
        registration.logicalSize = geometry.size;
        registration.readOnly = readOnly;
        // Dated one second back, so that it does not begin in the future; with 250 seconds of life
        // about 249 are left for the test.
        registration.createdAt = ReferenceDate::now().adding(-1);
        registration.expiresAt = registration.createdAt.adding(250);

        // The registration is filed under its source, while the credential and the reader origin
        // are filed under the request ID. A test that replaces one of them must use the matching
        // key.
        registry->sectorRegistrations[identity.sourceKey()] = registration;
        const std::string request = registration.requestID.text();
        // From version 3 on the credential is an encoded envelope; before that it is the bare
        // bytes of the password.
        if (version >= 3) {
            registry->credentials[request] = tessarine::SectorProbeCredentialEnvelope::encodeCredentials(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()), {},
                std::nullopt);
        } else {
            registry->credentials[request] = bytesOf(kHandOverPassword);
        }
        const auto capability = tessarine::TVCKeyFileCapability::fromSelectedPath(container_.path()).transferData();
        // The record holds the registration as encoded at this moment. Changing the public member
        // afterwards does not change it.
        registry->readerOrigins[request] =
            bytesOf(tessarine::SectorProbeRegistry::ReaderOrigin{registration, capability}.encode());
    }

    const std::string& path() const { return container_.path(); }
    uint64_t dataSize() const { return container_.dataSize(); }

    SectorProbeRegistration registration;
    // Shared with the subject, the claim and the mount, so a test can see here what they took and
    // what they marked closed.
    std::shared_ptr<FakeRegistryPort> registry = std::make_shared<FakeRegistryPort>();

private:
    // Declared before container_, whose initialiser asks it for a path, and so destroyed after it.
    tessarine::testing::TemporaryFolder folder_;
    tessarine::testing::PlaintextContainer container_;
};

// The wipes of buffers the size of the handed-over envelope, the opener's
// erasure of it among them, each as it was just before its release.
class ErasedEnvelopes {
public:
    // Takes the size from the credential now in the registry, so it must be made before the opener
    // runs, as a claim removes that credential. With no credential stored, at() throws.
    explicit ErasedEnvelopes(const HandOver& handOver)
        : size_(handOver.registry->credentials.at(handOver.registration.requestID.text()).size()) {}
    std::vector<tessarine::ScopedWipeObserver::Wipe> seen() const { return observer_.wipes(size_); }
    static bool allZero(const tessarine::ScopedWipeObserver::Wipe& wipe) { return wipe.zeroed; }

private:
    // Wipes are picked by this size alone, so one of another buffer of equal length would be
    // counted too.
    size_t size_;
    tessarine::ScopedWipeObserver observer_;
};

TEST(HandOverReaderOpener, OpensThroughTheReaderOriginAndErasesTheEnvelope) {
    // Both credential forms go through the same steps, each with a fresh container and registry.
    for (int64_t version : {2, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        HandOver handOver(version);
        ErasedEnvelopes erased(handOver);
        SectorProbeHandOver subject(handOver.registry);
        // One claim is given to both the opener and the close callback, so that closing can act on
        // how the opening went.
        auto claim = makeHandOverClaim(handOver.registry);
        // Making the opener does not open anything yet; the work, and most of the failures tested
        // below, come when it is called.
        auto opener = subject.makeOpener(handOver.registration, claim, PathView{handOver.path(), false});
        auto disk = opener();
        ASSERT_TRUE(disk);
        EXPECT_TRUE(disk->readOnly());
        std::vector<uint8_t> head(8192);
        // The range 4096 to 12287 spans two pattern blocks, beginning with the values 1 and 2, so
        // a read that starts in the wrong block or does not advance is noticed.
        ASSERT_EQ(disk->read(head, 4096), head.size());
        for (size_t i = 0; i < head.size(); ++i) ASSERT_EQ(head[i], plaintextByte(4096 + i)) << i;
        disk->close();
        // Exactly one wipe: none would mean the envelope was released as it was, and two that a
        // second buffer of its size existed.
        ASSERT_EQ(erased.seen().size(), 1u);
        EXPECT_TRUE(ErasedEnvelopes::allZero(erased.seen()[0]));
        // The credential is taken once; the item stays for the application.
        EXPECT_TRUE(handOver.registry->credentials.empty());
        // Unlike the credential, the reader origin is not used up by the opening.
        EXPECT_EQ(handOver.registry->readerOrigins.size(), 1u);
        // Closing writes the closed marker.
        auto callbacks = subject.callbacks(handOver.registration, claim, PathView{handOver.path(), false}, {});
        callbacks.didClose();
        EXPECT_EQ(handOver.registry->closedRequests, std::vector<std::string>{handOver.registration.requestID.text()});
    }
}

TEST(HandOverReaderOpener, RefusalsBeforeAndAfterTheClaim) {
    // A read-write registration is refused before any claim.
    {
        HandOver handOver(3, false);
        SectorProbeHandOver subject(handOver.registry);
        auto claim = makeHandOverClaim(handOver.registry);
        try {
            // The refusal comes from makeOpener itself, so no opener is ever returned to call.
            subject.makeOpener(handOver.registration, claim, PathView{handOver.path(), false});
            // Reached when nothing was thrown. An exception of another type is not caught here and
            // fails the test by itself.
            ADD_FAILURE() << "a read-write registration was accepted";
        } catch (const StorageBuildPolicyError& error) {
            EXPECT_EQ(error.kind(), StorageBuildPolicyError::Kind::readOnlyEdition);
        }
        EXPECT_FALSE(handOver.registry->called("claim"));
    }
    // A missing reader-origin record fails with the store's status, unclaimed.
    {
        HandOver handOver;
        // The credential stays in place, so the missing record is the one thing that can stop this
        // opening.
        handOver.registry->readerOrigins.clear();
        SectorProbeHandOver subject(handOver.registry);
        // Making the opener still succeeds; the record is looked for when the opener runs.
        auto opener = subject.makeOpener(handOver.registration, makeHandOverClaim(handOver.registry),
                                         PathView{handOver.path(), false});
        try {
            opener();
            ADD_FAILURE() << "opened without a reader origin";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), KeychainError::itemNotFound);
        }
        EXPECT_FALSE(handOver.registry->called("claim"));
    }
    // A reader origin for another registration is stale.
    {
        HandOver handOver;
        auto other = handOver.registration;
        // One sector less is the whole difference. The capability still names the right file, so
        // the refusal must come from comparing the registrations.
        other.logicalSize -= 512;
        const auto capability = tessarine::TVCKeyFileCapability::fromSelectedPath(handOver.path()).transferData();
        handOver.registry->readerOrigins[handOver.registration.requestID.text()] =
            bytesOf(tessarine::SectorProbeRegistry::ReaderOrigin{other, capability}.encode());
        SectorProbeHandOver subject(handOver.registry);
        auto opener = subject.makeOpener(handOver.registration, makeHandOverClaim(handOver.registry),
                                         PathView{handOver.path(), false});
        EXPECT_EQ(thrownErrorCode([&] { opener(); }), ESTALE);
        // The mismatch is found before the credential is taken, which leaves the request
        // unclaimed.
        EXPECT_FALSE(handOver.registry->called("claim"));
    }
    // A wrong password: the open fails after the claim, the envelope is
    // still erased, and closing rolls nothing back but marks the request closed.
    {
        HandOver handOver;
        const std::string wrong = "not the password";
        // Replaced before ErasedEnvelopes is made, because that takes its size from the credential
        // it finds.
        handOver.registry->credentials[handOver.registration.requestID.text()] =
            tessarine::SectorProbeCredentialEnvelope::encodeCredentials(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size()), {},
                std::nullopt);
        ErasedEnvelopes erased(handOver);
        SectorProbeHandOver subject(handOver.registry);
        auto claim = makeHandOverClaim(handOver.registry);
        auto opener = subject.makeOpener(handOver.registration, claim, PathView{handOver.path(), false});
        // The type of the error is left open; what counts is the state it leaves behind.
        EXPECT_ANY_THROW(opener());
        ASSERT_EQ(erased.seen().size(), 1u);
        EXPECT_TRUE(ErasedEnvelopes::allZero(erased.seen()[0]));
        // The claim itself succeeded, so closing marks the request closed even though no disk was
        // opened.
        subject.callbacks(handOver.registration, claim, PathView{handOver.path(), false}, {}).didClose();
        EXPECT_EQ(handOver.registry->closedRequests.size(), 1u);
    }
    // A failed claim is rolled back by its claim ID at close.
    {
        HandOver handOver;
        // With no credential to take, the claim itself fails. ErasedEnvelopes is not used here,
        // since there is no envelope to measure.
        handOver.registry->credentials.clear();
        SectorProbeHandOver subject(handOver.registry);
        auto claim = makeHandOverClaim(handOver.registry);
        auto opener = subject.makeOpener(handOver.registration, claim, PathView{handOver.path(), false});
        EXPECT_THROW(opener(), KeychainError);
        subject.callbacks(handOver.registration, claim, PathView{handOver.path(), false}, {}).didClose();
        // This is the opposite outcome to the wrong password: the claim is undone and the request
        // is not marked closed.
        EXPECT_TRUE(handOver.registry->called("rollbackClaim"));
        EXPECT_TRUE(handOver.registry->closedRequests.empty());
    }
}

TEST(HandOverReaderOpener, RegistrationOfAPathAndTheCheck) {
    HandOver handOver;
    SectorProbeHandOver subject(handOver.registry);
    auto found = subject.registrationForPath(handOver.path());
    // Asserted, because the next line dereferences the result.
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, handOver.registration);
    // A symbolic link to the container is not followed.
    const std::string link = handOver.path() + ".link.tvc";
    ASSERT_EQ(::symlink(handOver.path().c_str(), link.c_str()), 0);
    // ELOOP shows that the link itself was refused; had it been followed, the lookup would have
    // found the registration.
    EXPECT_EQ(thrownErrorCode([&] { subject.registrationForPath(link); }), ELOOP);
    ::unlink(link.c_str());
    EXPECT_EQ(thrownErrorCode([&] { subject.registrationForPath(handOver.path() + ".absent"); }), ENOENT);

    // The module: probe names the request, check verifies the binding.
    fsextension_test::ModuleRig rig;
    // The rig has a registry of its own and gets just the registrations. The test expects probe,
    // load and check to manage without the credential or the reader origin.
    rig.registry->sectorRegistrations = handOver.registry->sectorRegistrations;
    auto resource = std::make_shared<tessarine::fskit::PathURLResource>(handOver.path(), false);
    auto probed = rig.probe(resource);
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(probed.value().name, "Tessarine RAW " + handOver.registration.requestID.text());
    // Loaded before the check and unloaded at the end, with the same resource that was probed.
    ASSERT_TRUE(rig.load(resource).ok());
    auto [error, task] = rig.check();
    EXPECT_FALSE(error);
    // The absence of an error is not enough: the message shows that the binding was among the
    // things checked.
    EXPECT_NE(std::find(task->messages.begin(), task->messages.end(), "Sector source binding verified."),
              task->messages.end());
    ASSERT_TRUE(rig.unload().ok());
}

TEST(HandOverReaderMount, ServesTheHandedOverImageAndClosesTheRequest) {
    if (auto reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HandOver handOver;
    // Made outside the inner block, so it goes on watching until the mount has been taken down.
    ErasedEnvelopes erased(handOver);
    {
        fsextension_test::MountedStorage mounted(handOver.path(), true, handOver.registry);
        ASSERT_TRUE(mounted.mounted()) << mounted.readyLine();
        std::ifstream image(mounted.mountPoint() + "/disk.raw", std::ios::binary);
        ASSERT_TRUE(image.good());
        std::vector<uint8_t> served((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
        // Compared first, as a short file would otherwise pass the loop below on the part it has.
        ASSERT_EQ(served.size(), handOver.dataSize());
        for (size_t i = 0; i < served.size(); ++i) ASSERT_EQ(served[i], plaintextByte(i)) << i;
        // An open file would keep the mount busy and could make the unmount fail.
        image.close();
        // Reading the whole image has taken one claim, not one for each read.
        EXPECT_EQ(handOver.registry->claims.size(), 1u);
        EXPECT_EQ(mounted.unmount(), 0);
    }
    // Looked at after the block, once the mounted storage is gone, and as a whole list, so a
    // second closing would show.
    EXPECT_EQ(handOver.registry->closedRequests, std::vector<std::string>{handOver.registration.requestID.text()});
    ASSERT_EQ(erased.seen().size(), 1u);
    EXPECT_TRUE(ErasedEnvelopes::allZero(erased.seen()[0]));
}

}  // namespace

namespace {

// The container attached read-only by losetup, detached on every path.
class ReadOnlyAttachment {
public:
    // losetup prints the device it chose, such as "/dev/loop3" with a newline, and the newline is
    // cut off. If it fails, device_ stays empty, which the tests assert on.
    explicit ReadOnlyAttachment(const std::string& image) {
        std::string out;
        if (tessarine::testing::runProgram({"losetup", "-f", "--show", "-r", image}, &out) != 0) return;
        device_ = out.substr(0, out.find('\n'));
    }
    ~ReadOnlyAttachment() { detach(); }
    // A copy would detach the same device a second time, by then perhaps someone else's.
    ReadOnlyAttachment(const ReadOnlyAttachment&) = delete;
    ReadOnlyAttachment& operator=(const ReadOnlyAttachment&) = delete;
    void detach() {
        // Cleared only when losetup succeeds, so a second call does nothing after a success and
        // tries again after a failure. The stale test relies on this to see that the device is
        // free.
        if (!device_.empty() && tessarine::testing::runProgram({"losetup", "-d", device_}) == 0) device_.clear();
    }
    const std::string& device() const { return device_; }
    // "/dev/loop3" gives "loop3". With no device the search finds nothing, its result plus one
    // wraps to 0, and the name is empty.
    std::string name() const { return device_.substr(device_.find_last_of('/') + 1); }

private:
    std::string device_;
};

TEST(HandOverReaderLoop, ABoundDeviceIsClassifiedAndAReattachedNameIsStale) {
    if (auto reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (access("/dev/loop-control", F_OK) != 0 || !tessarine::testing::programExists("losetup"))
        GTEST_SKIP() << "needs loop devices and losetup";
    HandOver handOver;
    handOver.registry->sectorRegistrations.clear();  // reached through the device only
    handOver.registry->liveBlockIdentities = true;
    ReadOnlyAttachment loop(handOver.path());
    ASSERT_FALSE(loop.device().empty());
    // Taken from the live attachment and kept, so the last part of the test can compare a later
    // attachment with it.
    const auto identity = tessarine::SectorProbeBlockIdentity::forDevice(loop.name());
    EXPECT_NE(identity.registryEntryID, 0u);
    const tessarine::SectorProbeBlockBinding binding{1, identity, handOver.registration};
    // The binding joins this attachment to the registration. With the path registrations cleared,
    // it is the way left from the device to the request.
    handOver.registry->blockBindings[identity.blockKey()] = binding;

    // Classified as the bound device, probed as the handed-over request.
    {
        fsextension_test::ModuleRig rig;
        rig.registry->liveBlockIdentities = true;
        // The rig gets the binding but no registration, so the name it probes can come from
        // nowhere else.
        rig.registry->blockBindings = handOver.registry->blockBindings;
        auto attached = tessarine::fskit::LinuxBlockDeviceResource::open(loop.device(), false);
        ASSERT_TRUE(attached.ok());
        const auto view = rig.fs->resourceView(attached.value(), true);
        // The view's type is the classification: another alternative would mean the device was not
        // recognised as bound.
        ASSERT_TRUE(std::holds_alternative<tessarine::fsextension::SectorBlockView>(view));
        auto probed = rig.probe(attached.value());
        ASSERT_TRUE(probed.ok());
        EXPECT_EQ(probed.value().name, "Tessarine RAW " + handOver.registration.requestID.text());
    }  // every descriptor of the device closed here

    // Served from the bound device: the reader opener reaches the container
    // through the handed-over descriptor of the file the device reads.
    {
        ErasedEnvelopes erased(handOver);
        // Given the device and not the container's path, unlike the mount test above.
        fsextension_test::MountedStorage mounted(loop.device(), true, handOver.registry);
        ASSERT_TRUE(mounted.mounted()) << mounted.readyLine();
        std::ifstream image(mounted.mountPoint() + "/disk.raw", std::ios::binary);
        ASSERT_TRUE(image.good());
        std::vector<uint8_t> served((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
        ASSERT_EQ(served.size(), handOver.dataSize());
        for (size_t i = 0; i < served.size(); ++i) ASSERT_EQ(served[i], plaintextByte(i)) << i;
        image.close();
        EXPECT_EQ(mounted.unmount(), 0);
        // One entry, as the rig in the block before used a separate registry.
        EXPECT_EQ(handOver.registry->closedRequests, std::vector<std::string>{handOver.registration.requestID.text()});
        ASSERT_EQ(erased.seen().size(), 1u);
        EXPECT_TRUE(ErasedEnvelopes::allZero(erased.seen()[0]));
    }

    // Another image attached under the same name is not the bound device.
    loop.detach();
    // If the first attachment were still there, the next could not get its name.
    ASSERT_TRUE(loop.device().empty());
    // The same container is attached again, so neither the contents nor, with luck, the name
    // differ; what is new is the attachment. losetup takes the first free device, which is usually
    // the one just released.
    ReadOnlyAttachment other(handOver.path());
    ASSERT_FALSE(other.device().empty());
    // With a different name the check below could fail for that reason alone and would prove
    // nothing about reattachment.
    if (other.name() != identity.bsdName) GTEST_SKIP() << "the name was taken by another attachment meanwhile";
    auto resource = tessarine::fskit::LinuxBlockDeviceResource::open(other.device(), false);
    ASSERT_TRUE(resource.ok());
    auto device = std::make_shared<tessarine::fsextension::BlockDeviceMetadataResource>(resource.value());
    // The source covers the whole device, its length being block size times block count.
    tessarine::fsextension::TVCMetadataBlockSource source(device,
                                                          device->sectorBlockSize() * device->sectorBlockCount(), true);
    // The binding still carries the identity of the first attachment, so a matching name is not
    // enough to pass.
    EXPECT_EQ(
        thrownErrorCode([&] { SectorProbeHandOver(handOver.registry).checkBlockBinding(source, binding, false); }),
        ESTALE);
}

}  // namespace
