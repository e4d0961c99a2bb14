/*
 * Checks file identities and registry lookups against evidence gained by other means: shell tools
 * hash scratch files again, and hand-made records go straight into an in-memory keychain. The
 * identity tests lead from a path to a descriptor to a SectorProbeSourceIdentity, and on to a
 * registration whose verifySource compares the file once more. The lookup tests fill the store
 * first, then load by source key or by request id. Refusals are compared as POSIX codes through
 * posixCodeOf, where -1 means that the call returned.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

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

std::string hexOf(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        // High four bits first, as sha256sum prints them: 0xA7 gives 10 and 7, hence "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// sha256sum of the file's head with its first 64 bytes zeroed, through the
// shell tools alone.
std::string oracleIdentifierHex(const std::string& file, const std::string& scratch) {
    // Cuts the file to its first 4096 bytes, then lets dd overwrite at most 64 bytes of that copy.
    // conv=notrunc keeps what follows: a 100-byte file becomes 64 zeros and its own last 36 bytes,
    // a 40-byte file becomes 40 zeros. An empty file is given one zero byte before hashing.
    const std::string script =
        "head -c 4096 \"$1\" > \"$2\" && size=$(stat -c %s \"$2\") && "
        "if [ \"$size\" -gt 64 ]; then size=64; fi && "
        "if [ \"$size\" -eq 0 ]; then printf '\\000' > \"$2\"; size=1; fi && "
        "dd if=/dev/zero of=\"$2\" bs=1 count=$size conv=notrunc status=none && "
        "sha256sum \"$2\"";
    int status = 0;
    // The second "sh" fills $0, so the two paths arrive as $1 and $2 and are not parsed as shell
    // text.
    const std::string output = runProgram({"sh", "-c", script, "sh", file, scratch}, &status);
    EXPECT_EQ(status, 0);
    // 32 hex digits are the first 16 bytes of the digest, the length of an identifier.
    return output.substr(0, 32);
}

std::string oracleHeadDigestHex(const std::string& file) {
    int status = 0;
    const std::string output = runProgram({"sh", "-c", "head -c 4096 \"$1\" | sha256sum", "sh", file}, &status);
    EXPECT_EQ(status, 0);
    // Here the whole digest counts, 64 digits for 32 bytes, and no byte is zeroed beforehand.
    return output.substr(0, 64);
}

// Reads the identity through a descriptor that lives just for this call. fromDescriptor leaves the
// descriptor open, so it is closed here on both ways out. O_NOFOLLOW makes the open fail when the
// last path component is a symbolic link.
SectorProbeSourceIdentity identityOfPath(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // posixCodeOf does not catch a runtime_error, so a failed open ends the test instead of
    // passing for an expected code.
    if (fd < 0) throw std::runtime_error("open failed");
    try {
        auto identity = SectorProbeSourceIdentity::fromDescriptor(fd);
        ::close(fd);
        return identity;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(StorageIdentifier, MatchesShellOracleForHeadsOfEverySize) {
    ScratchFolder folder;
    // The sizes surround both limits: empty, inside the 64 zeroed bytes, exactly 64, between 64
    // and 4096, exactly 4096, and beyond the head.
    for (const size_t size :
         {size_t(0), size_t(1), size_t(40), size_t(64), size_t(100), size_t(300), size_t(4096), size_t(10'000)}) {
        SCOPED_TRACE(size);
        const std::string file = folder.write("f" + std::to_string(size), asText(pattern(size, uint8_t(size))));
        const auto identity = identityOfPath(file);
        EXPECT_EQ(hexOf(identity.identifier.bytes()), oracleIdentifierHex(file, folder.path() + "/copy"));
        EXPECT_EQ(hexOf(identity.headerDigest), oracleHeadDigestHex(file));
        EXPECT_EQ(identity.length, size);
        // pattern depends on index and seed alone, so the shorter pattern equals the head of the
        // longer file. For 10'000 bytes the seed is 16 and the first 4096 bytes are compared.
        EXPECT_EQ(identity.identifier, storageIdentifier(pattern(std::min<size_t>(size, 4096), uint8_t(size))));
    }
}

TEST(StorageIdentifier, FirstSixtyFourBytesDoNotNameTheFile) {
    Bytes first = pattern(100, 3);
    Bytes second = first;
    // Inverting changes each of the 64 bytes, so equal identifiers cannot come from bytes that
    // happened to match.
    for (size_t i = 0; i < 64; ++i) second[i] = uint8_t(~second[i]);
    EXPECT_EQ(storageIdentifier(first), storageIdentifier(second));
    EXPECT_NE(sha256Digest(first), sha256Digest(second));
    // Index 64 is the first byte after the zeroed range; one flipped bit there must already give
    // another identifier.
    second[64] ^= 1;
    EXPECT_NE(storageIdentifier(first), storageIdentifier(second));
    // An empty head stands for one zero byte, whatever else it is.
    EXPECT_EQ(storageIdentifier({}), storageIdentifier(Bytes{0}));
    // A single byte lies wholly in the zeroed range, so 0xFF is hashed as 0x00 and meets the empty
    // head.
    EXPECT_EQ(storageIdentifier({}), storageIdentifier(Bytes{0xFF}));
}

TEST(StorageIdentifier, SourceKeyCarriesTheFullDeviceNumber) {
    const Uuid id = *Uuid::parse("0A1B2C3D-4E5F-4061-9273-8495A6B7C8D9");
    EXPECT_EQ(sectorProbeSourceKey(id, 1, 2), "path:0A1B2C3D-4E5F-4061-9273-8495A6B7C8D9:1:2");
    // The device number is 259 * 2^32 + 7 = 1112396529671. Cut to 32 bits it would read 7, and
    // devices that differ in the upper half would share a key.
    EXPECT_EQ(sectorProbeSourceKey(id, 0x0000'0103'0000'0007ull, 0),
              "path:0A1B2C3D-4E5F-4061-9273-8495A6B7C8D9:1112396529671:0");
}

TEST(SourceIdentity, KeepsTheOffsetAndRefusesWhatIsNoFile) {
    ScratchFolder folder;
    const std::string file = folder.write("c", asText(pattern(5000)));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An offset other than 0 is needed to notice a reading that moves the descriptor or rewinds
    // it.
    ASSERT_EQ(::lseek(fd, 123, SEEK_SET), 123);
    const auto identity = SectorProbeSourceIdentity::fromDescriptor(fd);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 123);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(identity.device, uint64_t(status.st_dev));
    EXPECT_EQ(identity.inode, uint64_t(status.st_ino));
    {
        // The inner scope ends the main-thread registration before the next checks, which expect
        // EINVAL and EBADF instead of EDEADLK.
        AsMainThread main;
        EXPECT_EQ(posixCodeOf([&] { SectorProbeSourceIdentity::fromDescriptor(fd); }), EDEADLK);
    }
    ::close(fd);

    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(posixCodeOf([&] { SectorProbeSourceIdentity::fromDescriptor(directory); }), EINVAL);
    ::close(directory);
    EXPECT_EQ(posixCodeOf([&] { SectorProbeSourceIdentity::fromDescriptor(-1); }), EBADF);
}

// A registration that describes the file at `path` as it is now.
SectorProbeRegistration registrationFor(const SectorProbeSourceIdentity& identity) {
    // Starts from a sample that is valid now and replaces what describes the file. The request id,
    // owner and times stay those of the sample.
    SectorProbeRegistration r = sampleRegistration(3);
    r.identifier = identity.identifier;
    r.sourceDevice = identity.device;
    r.sourceInode = identity.inode;
    r.sourceLength = identity.length;
    r.headerDigest = identity.headerDigest;
    r.logicalSize = 512;
    return r;
}

TEST(SourceIdentity, VerifySourceTellsAReplacedFileApart) {
    ScratchFolder folder;
    const std::string file = folder.write("storage.tvc", asText(pattern(8192, 9)));
    const auto registration = registrationFor(identityOfPath(file));
    EXPECT_EQ(posixCodeOf([&] { registration.verifySource(identityOfPath(file)); }), -1);

    // The same size and head at another inode: replaced, not the same file.
    const std::string other = folder.write("other", asText(pattern(8192, 9)));
    // Both files exist until the rename, so their inode numbers must differ; length and contents
    // are the same.
    ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
    EXPECT_EQ(posixCodeOf([&] { registration.verifySource(identityOfPath(file)); }), ESTALE);

    // Same inode, head changed past the first 64 bytes.
    const auto second = registrationFor(identityOfPath(file));
    // write truncates and refills the existing file, so device, inode and length stay and the
    // contents alone tell the change.
    folder.write("storage.tvc", asText(pattern(8192, 10)));
    EXPECT_EQ(posixCodeOf([&] { second.verifySource(identityOfPath(file)); }), ESTALE);

    auto expired = registrationFor(identityOfPath(file));
    // Expiry falls at now - 400 + 300 = now - 100. The file still matches, which leaves the lapsed
    // time as the reason for ESTALE.
    expired.createdAt = ReferenceDate::now().adding(-400);
    expired.expiresAt = expired.createdAt.adding(300);
    EXPECT_EQ(posixCodeOf([&] { expired.verifySource(identityOfPath(file)); }), ESTALE);
}

// Gives each test an empty store. items is declared before scope because scope is built from it,
// and members are initialised in order of declaration.
class RegistryLookupTest : public ::testing::Test {
protected:
    // Writes below the keychain calls, so a test can file a record under an account that does not
    // belong to it.
    void put(std::string_view service, const std::string& account, const std::string& text) {
        items->storage[std::string(service)][account] = Bytes(text.begin(), text.end());
    }
    std::shared_ptr<MemoryKeychainItems> items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scope{items};
};

TEST_F(RegistryLookupTest, LoadRegistrationTable) {
    const auto current = sampleRegistration(3);
    auto expired = current;
    expired.createdAt = ReferenceDate::now().adding(-400);
    expired.expiresAt = expired.createdAt.adding(300);
    auto otherDevice = current;
    // The device is part of the source key, so this copy yields another account for the same
    // record.
    otherDevice.sourceDevice += 1;
    auto otherUser = current;
    otherUser.owner += 1;

    struct Case {
        const char* name;
        std::string stored;  // empty: no item
        std::string account;
        bool requireUnexpired;
        int expected;  // -1: returned, 0: nothing
    };
    const Case cases[] = {
        {"absent -> none", "", current.sourceKey(), true, 0},
        {"own key -> returned", current.encode(), current.sourceKey(), true, -1},
        {"ESTALE: filed under another device's key", current.encode(), otherDevice.sourceKey(), true, ESTALE},
        {"ESTALE: expired with requireUnexpired", expired.encode(), expired.sourceKey(), true, ESTALE},
        {"expired without requireUnexpired -> returned", expired.encode(), expired.sourceKey(), false, -1},
        {"ESTALE: another user's", otherUser.encode(), otherUser.sourceKey(), false, ESTALE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows use the same source key; an item left by one row would be found by the
        // next.
        items->storage.clear();
        if (!c.stored.empty()) put(handover::kRegistrationService, c.account, c.stored);
        std::optional<SectorProbeRegistration> found;
        const int code =
            posixCodeOf([&] { found = SectorProbeRegistry::loadRegistration(c.account, c.requireUnexpired); });
        // Code -1 covers both "returned a record" and "returned nothing", so found has to tell the
        // two apart.
        if (c.expected == 0) {
            EXPECT_EQ(code, -1);
            EXPECT_FALSE(found);
        } else if (c.expected == -1) {
            EXPECT_EQ(code, -1);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->encode(), c.stored);
        } else {
            EXPECT_EQ(code, c.expected);
        }
    }

    // Well-formed JSON without the other fields is reported as a decoding error, not as ESTALE or
    // as an absent item.
    put(handover::kRegistrationService, current.sourceKey(), "{\"version\":3}");
    EXPECT_THROW(SectorProbeRegistry::loadRegistration(current.sourceKey(), true), RecordDecodingError);
    // Lasts to the end of the test, so checks that need an ordinary thread belong above it.
    AsMainThread main;
    EXPECT_EQ(posixCodeOf([&] { SectorProbeRegistry::loadRegistration(current.sourceKey(), true); }), EDEADLK);
}

TEST_F(RegistryLookupTest, LoadIntentTable) {
    auto intent = sampleRegistration(2);
    intent.createdAt = ReferenceDate::now().adding(-400);
    intent.expiresAt = intent.createdAt.adding(300);
    const Uuid request = intent.requestID;
    EXPECT_FALSE(SectorProbeRegistry::loadIntent(request));

    // Intents are filed under the request id, registrations under the source key.
    put(handover::kIntentService, request.text(), intent.encode());
    const auto found = SectorProbeRegistry::loadIntent(request);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, intent);  // expired intents are still returned

    const Uuid other = *Uuid::parse("00000000-1111-4222-8333-444444444444");
    // The record itself is intact, but its requestID differs from the account it was found under.
    put(handover::kIntentService, other.text(), intent.encode());
    EXPECT_EQ(posixCodeOf([&] { SectorProbeRegistry::loadIntent(other); }), ESTALE);
}

}  // namespace
}  // namespace tessarine
