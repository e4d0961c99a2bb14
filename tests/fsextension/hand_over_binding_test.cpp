// The full edition's hand-over checks: a block device must be the one bound
// to the registration, with matching writability, and the opener refuses
// views it cannot serve before anything is claimed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fsextension/sector_probe_hand_over.h"
#include "platform/random/random_uuid.h"
#include "tests/fsextension/fake_registry.h"

namespace {

using fsextension_test::FakeRegistryPort;
using tessarine::PlatformError;
using tessarine::randomUuid;
using tessarine::ReferenceDate;
using tessarine::SectorProbeBlockBinding;
using tessarine::SectorProbeBlockIdentity;
using tessarine::SectorProbeRegistration;
using tessarine::Uuid;
using tessarine::fsextension::makeHandOverClaim;
using tessarine::fsextension::PathView;
using tessarine::fsextension::SectorBlockOpening;
using tessarine::fsextension::SectorProbeHandOver;
using tessarine::fsextension::TVCMetadataBlockResource;
using tessarine::fsextension::TVCMetadataBlockSource;

// The device, the source view and a registration's default source length share this size, 65536
// bytes or 128 blocks of 512, so a case differs in length only when it asks for it.
constexpr uint64_t kBoundDeviceBytes = 64 * 1024;

// A device in memory under a loop name.
class MemoryDevice final : public TVCMetadataBlockResource {
public:
    explicit MemoryDevice(bool writable) : writable_(writable), bytes_(kBoundDeviceBytes, 0x3c) {}
    std::string sectorDeviceName() const override { return "loop3"; }
    uint64_t sectorBlockSize() const override { return 512; }
    uint64_t sectorPhysicalBlockSize() const override { return 512; }
    uint64_t sectorBlockCount() const override { return bytes_.size() / 512; }
    bool sectorIsWritable() const override { return writable_; }
    bool sectorIsRevoked() const override { return false; }
    void sectorReadMetadata(std::span<uint8_t> buffer, uint64_t offset) override { copy(buffer, offset); }
    // Writes are dropped, since the tests here look at refusals and registry calls and not at what
    // the device holds afterwards.
    void sectorWriteMetadata(std::span<const uint8_t>, uint64_t) override {}
    void sectorFlushMetadata() override {}
    void sectorReadBootstrap(std::span<uint8_t> buffer, uint64_t offset) override { copy(buffer, offset); }

private:
    // There is no range check, so offset plus buffer size must stay within the 65536 bytes.
    void copy(std::span<uint8_t> buffer, uint64_t offset) {
        std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    }
    bool writable_;
    std::vector<uint8_t> bytes_;
};

// Each call draws a fresh requestID and identifier, so two calls never describe the same
// registration. A test that needs equal registrations has to copy one.
SectorProbeRegistration boundRegistration(bool readOnly, uint64_t sourceLength = kBoundDeviceBytes) {
    SectorProbeRegistration registration;
    registration.version = 3;
    registration.requestID = randomUuid();
    registration.identifier = randomUuid();
    registration.owner = uint32_t(::getuid());
    registration.sourceDevice = 1;
    registration.sourceInode = 2;
    registration.sourceLength = sourceLength;
    registration.headerDigest.assign(32, 1);
    registration.geometry = {'{', '}'};
    registration.logicalSize = 32 * 1024;
    registration.readOnly = readOnly;
    // The creation time lies just before now and the expiry 200 after it, so the present falls
    // inside the period and expiry is not what a test trips over.
    registration.createdAt = ReferenceDate::now().adding(-1);
    registration.expiresAt = registration.createdAt.adding(200);
    return registration;
}

// The boot session is random per call, so identities from two calls differ although name and entry
// number agree.
SectorProbeBlockIdentity boundIdentity() {
    SectorProbeBlockIdentity identity;
    identity.bsdName = "loop3";
    identity.registryEntryID = 41;
    identity.bootSessionUUID = randomUuid();
    return identity;
}

// Answers the error code of a PlatformError, or 0 when the call returns normally. Another
// exception type passes through and fails the test.
template <class Call>
int failureCode(Call&& call) {
    try {
        call();
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

TEST(HandOverBlockBinding, DeviceIdentityLengthAndWritability) {
    const SectorProbeBlockIdentity bound = boundIdentity();
    struct Case {
        const char* what;
        bool readOnlyRegistration;
        bool writableDevice;
        bool force;
        int code;
        SectorProbeBlockIdentity current;
        uint64_t sourceLength = kBoundDeviceBytes;
    };
    // Each variant departs from `bound` in a single field, so an ESTALE can be traced to that
    // field.
    SectorProbeBlockIdentity otherBoot = bound, otherEntry = bound, noEntry = bound, otherName = bound;
    otherBoot.bootSessionUUID = randomUuid();
    otherEntry.registryEntryID = 42;
    noEntry.registryEntryID = 0;
    otherName.bsdName = "loop3p1";
    // The first six rows pair the registration's mode with the device's. Force changes one outcome
    // only: a read-write registration on a read-only device goes from EROFS to 0, while a
    // read-only registration on a writable device is refused either way. The ESTALE rows keep the
    // modes matching, so that just the identity or the length can be the cause; the last one
    // registers 66048 bytes against a device of 65536.
    const Case cases[] = {
        {"read-only on read-only", true, false, false, 0, bound},
        {"read-only on writable", true, true, false, EROFS, bound},
        {"read-only on writable, forced", true, true, true, EROFS, bound},
        {"read-write on read-only", false, false, false, EROFS, bound},
        {"read-write on read-only, forced", false, false, true, 0, bound},
        {"read-write on writable", false, true, false, 0, bound},
        {"re-attached after a restart", true, false, false, ESTALE, otherBoot},
        {"another device under the name", true, false, false, ESTALE, otherEntry},
        {"no disk sequence", true, false, false, ESTALE, noEntry},
        {"a partition's name", true, false, false, ESTALE, otherName},
        {"another length", true, false, false, ESTALE, bound, kBoundDeviceBytes + 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new registry for each row keeps the calls recorded by one row out of the next row's
        // check.
        auto registry = std::make_shared<FakeRegistryPort>();
        // The registry reports the current identity while the binding carries `bound`; the check
        // has to notice when they disagree.
        registry->blockIdentities["loop3"] = c.current;
        SectorProbeBlockBinding binding{1, bound, boundRegistration(c.readOnlyRegistration, c.sourceLength)};
        TVCMetadataBlockSource source(std::make_shared<MemoryDevice>(c.writableDevice), kBoundDeviceBytes, true);
        EXPECT_EQ(failureCode([&] { SectorProbeHandOver(registry).checkBlockBinding(source, binding, c.force); }),
                  c.code);
        // The registry's own verification must be reached in the rows that pass and not in those
        // that are refused.
        EXPECT_EQ(registry->called("verifyBlockBinding"), c.code == 0);
    }
}

TEST(HandOverBlockBinding, OpenersRefuseWhatTheyCannotServeBeforeAnyClaim) {
    auto registry = std::make_shared<FakeRegistryPort>();
    SectorProbeHandOver subject(registry);
    auto claim = makeHandOverClaim(registry);

    // A read-write registration on a path that is not writable.
    EXPECT_EQ(failureCode([&] {
                  subject.makeOpener(boundRegistration(false), claim, PathView{"/absent.tvc", false});
              }),
              EROFS);

    // A block view bound to another registration.
    const auto registration = boundRegistration(true);
    auto source =
        std::make_shared<TVCMetadataBlockSource>(std::make_shared<MemoryDevice>(false), kBoundDeviceBytes, true);
    // Its registration has the same fields as the one asked for but another requestID and
    // identifier, which is enough for a refusal.
    SectorBlockOpening foreign{{1, boundIdentity(), boundRegistration(true)}, source};
    EXPECT_EQ(failureCode([&] { subject.makeOpener(registration, claim, foreign); }), ESTALE);

    // A binding removed or replaced since the load.
    SectorBlockOpening opening{{1, boundIdentity(), registration}, source};
    // The device is now known under the right identity, yet no binding is stored under its key.
    // Making the opener therefore succeeds, and the refusal comes when the opener is called.
    registry->blockIdentities["loop3"] = opening.binding.identity;
    auto opener = subject.makeOpener(registration, claim, opening);
    EXPECT_EQ(failureCode([&] { opener(); }), ESTALE);
    auto replaced = opening.binding;
    // Only the expiry moves, by 1, and the stored binding already counts as a different one.
    replaced.registration.expiresAt = replaced.registration.expiresAt.adding(1);
    registry->blockBindings[opening.binding.identity.blockKey()] = replaced;
    EXPECT_EQ(failureCode([&] { opener(); }), ESTALE);
    // One registry served all four refusals, so this covers each of them.
    EXPECT_FALSE(registry->called("claim"));
}

}  // namespace
