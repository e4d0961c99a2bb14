/*
 * Tests finding a stored block binding again by device identity, comparing a binding with the
 * bytes at the head of a device, and building an identity from a device name. The fixture holds a
 * binding and a registration that agree, so each case spoils one side and watches the lookup
 * answer with a value, with nothing or with ESTALE. Records are placed straight into an in-memory
 * keychain that the registry calls then read. posixCodeOf yields -1 when the call throws nothing.
 * The device test works on the machine's real loop0 and skips when there is nothing steady to
 * compare.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "engine/crypto/hashes/sha256_digest.h"
#include "platform/random/random_uuid.h"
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

class BlockLookupTest : public ::testing::Test {
protected:
    // Identifier and digest are both taken from head, which is what makes verifyBlockBinding
    // accept that head later. The copy into binding comes last: copied earlier, it would still
    // carry the values of the sample registration.
    BlockLookupTest() {
        const auto digest = sha256Digest(head);
        g.identifier = storageIdentifier(head);
        g.headerDigest.assign(digest.begin(), digest.end());
        binding.identity = {"loop5", 42, *Uuid::parse("11111111-2222-4333-8444-555555555555")};
        binding.registration = g;
    }
    void put(std::string_view service, const std::string& account, const std::string& text) {
        items->storage[std::string(service)][account] = bytesOf(text);
    }

    std::shared_ptr<MemoryKeychainItems> items = std::make_shared<MemoryKeychainItems>();
    // Declared after items because it is built from it; being destroyed in reverse order, the
    // scope ends while this reference to the store is still held.
    ScopedKeychainValue scope{items};
    Bytes head = pattern(4096, 12);
    SectorProbeRegistration g = sampleRegistration(3);
    SectorProbeBlockBinding binding;
};

TEST_F(BlockLookupTest, LoadBlockBindingTable) {
    auto otherSequence = binding;
    otherSequence.identity.registryEntryID = 43;
    auto replaced = g;
    // The source key used for storing is still g's, so the lookup meets a registration in the
    // right place whose contents differ from those in the binding.
    replaced.expiresAt = replaced.expiresAt.adding(-1);
    auto partition = binding.identity;
    partition.bsdName = "loop5p1";
    auto noEntry = binding.identity;
    noEntry.registryEntryID = 0;
    auto nextBoot = binding.identity;
    nextBoot.bootSessionUUID = randomUuid();

    struct Case {
        const char* name;
        SectorProbeBlockIdentity asked;
        std::optional<SectorProbeBlockBinding> stored;
        std::optional<SectorProbeRegistration> current;
        int expected;  // -1 returned, 0 nothing
    };
    const Case cases[] = {
        {"absent -> none", binding.identity, std::nullopt, g, 0},
        {"matching -> returned", binding.identity, binding, g, -1},
        {"ESTALE: diskseq changed", binding.identity, otherSequence, g, ESTALE},
        {"ESTALE: registration replaced", binding.identity, binding, replaced, ESTALE},
        {"ESTALE: registration removed", binding.identity, binding, std::nullopt, ESTALE},
        {"ESTALE: partition name", partition, binding, g, ESTALE},
        {"ESTALE: entry ID 0", noEntry, binding, g, ESTALE},
        {"another boot -> none", nextBoot, binding, g, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        items->storage.clear();
        // The account is the key of the unchanged identity, whatever the case asks for. So the 43
        // in otherSequence lies under the key ending in 42, and the lookup has to notice that
        // contents and key disagree. The nextBoot case asks under a key with another UUID and
        // finds nothing, which is no error.
        if (c.stored) put(handover::kBlockService, binding.identity.blockKey(), c.stored->encode());
        if (c.current) put(handover::kRegistrationService, g.sourceKey(), c.current->encode());
        std::optional<SectorProbeBlockBinding> found;
        const int code = posixCodeOf([&] { found = registry::loadBlockBinding(c.asked, true); });
        // Both 0 and -1 in the table mean that nothing was thrown, so both map to code -1; the
        // next check tells them apart. The absent row, for example, gives code -1 and an empty
        // result.
        EXPECT_EQ(code, c.expected > 0 ? c.expected : -1);
        EXPECT_EQ(found.has_value(), c.expected == -1);
    }
    EXPECT_EQ(binding.identity.blockKey(), "block:11111111-2222-4333-8444-555555555555:42");
}

TEST_F(BlockLookupTest, VerifyBlockBindingComparesTheHead) {
    EXPECT_EQ(posixCodeOf([&] { registry::verifyBlockBinding(binding, head); }), -1);
    Bytes shortHead(head.begin(), head.end() - 1);
    Bytes changedLate = head;
    changedLate[100] ^= 1;
    Bytes changedEarly = head;
    changedEarly[3] ^= 1;  // the identifier stays, the digest does not
    // The null entry stands for an empty span. It needs the cast because the list's element type
    // can't be deduced from a mix of Bytes* and nullptr.
    for (Bytes* wrong : {&shortHead, &changedLate, &changedEarly, static_cast<Bytes*>(nullptr)}) {
        const std::span<const uint8_t> bytes = wrong ? std::span<const uint8_t>(*wrong) : std::span<const uint8_t>();
        EXPECT_EQ(posixCodeOf([&] { registry::verifyBlockBinding(binding, bytes); }), ESTALE);
    }
}

TEST(BlockIdentity, ForDeviceNamesWholeDisksBySequence) {
    EXPECT_EQ(posixCodeOf([] { SectorProbeBlockIdentity::forDevice("loop3p2"); }), EINVAL);
    EXPECT_EQ(posixCodeOf([] { SectorProbeBlockIdentity::forDevice("sda"); }), EINVAL);
    // The name has the accepted whole-disk form, so the refusal is ENOENT for a missing device and
    // not EINVAL as for the partition and sda.
    EXPECT_EQ(posixCodeOf([] { SectorProbeBlockIdentity::forDevice("loop99999999"); }), ENOENT);
    {
        // The inner block ends the main-thread pretence before the calls below, which would
        // otherwise be refused with EDEADLK too.
        AsMainThread main;
        EXPECT_EQ(posixCodeOf([] { SectorProbeBlockIdentity::forDevice("loop0"); }), EDEADLK);
    }
    const auto readSequence = [] {
        std::ifstream sequenceFile("/sys/class/block/loop0/diskseq");
        uint64_t sequence = 0;
        return (sequenceFile >> sequence) ? std::optional<uint64_t>(sequence) : std::nullopt;
    };
    // Tests running beside this one attach loop0 again, which gives it a new sequence: compare
    // only an identity taken while the sequence stayed the same.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto before = readSequence();
        if (!before) GTEST_SKIP() << "no loop0 with a disk sequence number";
        std::optional<SectorProbeBlockIdentity> identity;
        if (posixCodeOf([&] { identity = SectorProbeBlockIdentity::forDevice("loop0"); }) != -1) continue;
        // The identity counts when the sequence reads the same on both sides of the call. With 7
        // before and 8 after, it could rightly hold either number, so the attempt is dropped.
        if (readSequence() != before) continue;
        EXPECT_EQ(identity->bsdName, "loop0");
        EXPECT_EQ(identity->registryEntryID, *before);
        EXPECT_EQ(identity->bootSessionUUID, registry::currentBootSessionUUID());
        return;
    }
    GTEST_SKIP() << "loop0 was attached again at every attempt";
}

}  // namespace
}  // namespace tessarine
