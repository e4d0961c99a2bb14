/*
 * Tests the in-use mark in a container header and the key operations of an opened container. The
 * mark tests write with setBusiedName on a file channel, read the name back, and then compare the
 * file's bytes or decode the header to show that nothing else was harmed. The key tests reach the
 * iStorage behind an open handle, read its key descriptions, add and remove the certificate of an
 * RsaUser, and check the exported DER after each change. The parameterized cases share one
 * container file, so each starts from the mark left by the one before.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "engine/container/channels/file_channel.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/container/storage/tv_container.h"
#include "engine/container/volume/key_generator.h"
#include "engine/container/volume/password_operations.h"
#include "tests/engine/container/rsa_user.h"
#include "tests/engine/container/storage/fake_fat.h"
#include "tests/engine/container/storage/storage_test_support.h"
#include "tests/engine/container/volume/volume_test_support.h"

namespace {

using namespace storage_test;

constexpr const char* kMarkPassword = "mark password";

// A length of -1 has the name measured up to its terminator. The expected answer is two bytes for
// each character stored, not the UTF-8 size: "Alice" gives 10, and the fourth case, 11 UTF-8 bytes
// but 10 characters, gives 20.
struct MarkCase {
    const char* name;
    int64_t length;
    int expected;
    const char* stored;
};

class InUseMarkTest : public ::testing::TestWithParam<MarkCase> {
protected:
    static void SetUpTestSuite() { createContainer(shared(), kMarkPassword, 256 * 1024); }
    // A function-local static is built on first use, so the suite setup and all cases get the same
    // file.
    static TempFile& shared() {
        static TempFile file;
        return file;
    }
};

TEST_P(InUseMarkTest, WritesAndReadsTheMark) {
    const MarkCase& c = GetParam();
    TempFile& file = shared();
    // Taken after earlier cases have run, so it may already hold their mark; the comparison below
    // skips the bytes a mark may change.
    const std::vector<uint8_t> before = file.bytes();
    cFileChannel channel(file.open(), false);
    EXPECT_EQ(setBusiedName(&channel, c.name, c.length), c.expected);

    char buffer[28];
    const int read = storage_apple_readBusiedName(file.open(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), c.stored);
    // The answer is the size of the filled buffer, not the length of the name, and 0 when there is
    // no mark.
    EXPECT_EQ(read, *c.stored ? 28 : 0);

    // Only the marker and the name field change; the header still opens.
    const std::vector<uint8_t> after = file.bytes();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        // Byte 0 is the marker. Bytes 15 to 42 are the 28-byte name field, which holds 14
        // characters at two bytes each.
        if (i == 0 || (i >= 15 && i < 43)) continue;
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
    // An empty name clears the marker, so writing one removes the mark.
    EXPECT_EQ(after[0], *c.stored ? 0x42 : 0);
    EXPECT_EQ(storage_apple_getStorageType(file.open()), kStorageTypeContainer);
}

// In the listed order the empty name meets a file that already carries a mark, so its case also
// checks the clearing.
INSTANTIATE_TEST_SUITE_P(
    Cases, InUseMarkTest,
    ::testing::Values(MarkCase{"Alice Workstation-0042", -1, 10, "Alice"},         // 22 bytes, cut at the blank
                      MarkCase{"ABCDEFGHIJKLMNOPQRST", 20, 28, "ABCDEFGHIJKLMN"},  // 20 bytes, no blank
                      MarkCase{"Bob's Mac", -1, 18, "Bob's Mac"},                  // short names keep their blanks
                      MarkCase{"Zo\xC3\xAB's iMac", -1, 20, "Zo\xC3\xAB's iMac"},
                      MarkCase{
                          "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D\xE5\x89\x8D", -1, 8,
                          "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE"},  // cut at 14 bytes, whole characters
                      MarkCase{"", -1, 0, ""}));

TEST(InUseMark, SmallBufferAndUnreadableHeaders) {
    TempFile file;
    createContainer(file, kMarkPassword, 256 * 1024);
    cFileChannel channel(file.open(), false);
    ASSERT_EQ(setBusiedName(&channel, "ABCDEFGHIJKLMNOPQRST", -1), 28);
    char small[10];
    // The stored name has 14 characters; a ten-byte buffer receives nine of them and the
    // terminator.
    EXPECT_EQ(cTVContainer::getBusiedName(&channel, small, sizeof small), 10);
    EXPECT_STREQ(small, "ABCDEFGHI");

    // A header without its signature (encrypted or destroyed) has no mark.
    TempFile noise;
    const int fd = noise.open();
    const std::vector<uint8_t> bytes = container_test::randomBytes(8192, 3);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    cFileChannel noiseChannel(fd, false);
    EXPECT_EQ(setBusiedName(&noiseChannel, "anyone", -1), -1);
    EXPECT_EQ(cTVContainer::getBusiedName(&noiseChannel, small, sizeof small), -1);
    // The refused write must leave the file exactly as it was.
    EXPECT_EQ(noise.bytes(), bytes);
}

TEST(InUseMark, LegacyContainers) {
    container_test::registerCipherLibrary();
    container_test::TempContainer file(2 * 1024 * 1024);
    container_test::addSeed(1);
    container_test::CreatingGetter creator(kMarkPassword, kKeyGeneratorLegacy, kSectorModeCbc, 1024 * 1024);
    container_test::createContainer(file, creator, 0);
    const int fd = ::open(file.path().c_str(), O_RDWR | O_CLOEXEC);
    cFileChannel channel(fd, false, true);
    // Eleven characters at two bytes each.
    EXPECT_EQ(setBusiedName(&channel, "Legacy Host", -1), 22);
    char buffer[28];
    EXPECT_EQ(cTVContainer::getBusiedName(&channel, buffer, sizeof buffer), 28);
    EXPECT_STREQ(buffer, "Legacy Host");
    cPwdGetReady reader(kMarkPassword);
    container_test::Context open(file.channel(), &reader, kOpenModeDecode);
    EXPECT_EQ(TVDecodeVolume_pwdObj(open.get()), TV_OK) << "the mark leaves the legacy header intact";
}

TEST(ContainerObject, KeyDescriptionsOfAnOpenedContainer) {
    TestDrivers drivers;
    TempFile file;
    createContainer(file, kMarkPassword, 256 * 1024);
    const int32_t handle = storage_apple_open(file.open(), kMarkPassword, 1, nullptr);
    ASSERT_GT(handle, 0);
    // The pointer is used only until the handle is closed below.
    iStorage* storage = *storage_apple_findStorage(handle);
    EXPECT_EQ(storage->getKindCode(), 0x80);
    EXPECT_TRUE(storage->hasExtendedBlock());

    uint8_t der[8] = {0xEE, 0xEE};
    // The length goes in as the buffer's capacity and comes back as the size needed. With 1 the
    // call answers 1, reports 2 and leaves the buffer alone; with 8 it answers 0 and writes two
    // bytes.
    uint32_t length = 1;
    EXPECT_EQ(storage->exportPublicKeyUsers(der, &length), 1);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(der[0], 0xEE) << "nothing written";
    length = sizeof der;
    EXPECT_EQ(storage->exportPublicKeyUsers(der, &length), 0);
    EXPECT_EQ(length, 2u);
    // The bytes 30 00 are an empty DER SEQUENCE: a container opened by password alone has no
    // public key users to list.
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x00);

    uint64_t size = 0;
    // A null buffer asks for the size only; the answer 1 means the text did not fit, and the
    // second call fills a string of exactly that size.
    EXPECT_EQ(storage->describeKeys(nullptr, &size), 1);
    std::string text(size, '\0');
    EXPECT_EQ(storage->describeKeys(text.data(), &size), 0);
    EXPECT_NE(text.find("1)"), std::string::npos) << text;
    EXPECT_EQ(storage_apple_close(handle), 0);

    // A container that was never opened reads its header for the export.
    cFileChannel channel(file.open(), true);
    cTVContainer unopened;
    unopened.mainChannel = &channel;
    length = sizeof der;
    EXPECT_EQ(unopened.exportPublicKeyUsers(der, &length), 0);
    EXPECT_EQ(length, 2u);
    // The channel is a local of this test and only lent to the container object, so it is detached
    // before either is destroyed.
    unopened.detachChannels(nullptr, nullptr);
}

// The OCTET STRINGs of a DER SEQUENCE, read by OpenSSL.
std::vector<std::vector<uint8_t>> octetStrings(const std::vector<uint8_t>& der) {
    // The decoder advances the pointer it is given, so it gets a separate variable.
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* sequence = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(der.size()));
    std::vector<std::vector<uint8_t>> out;
    // Undecodable input gives an empty list, which the caller's count check then reports.
    if (!sequence) return out;
    for (int i = 0; i < sk_ASN1_TYPE_num(sequence); ++i) {
        const ASN1_TYPE* item = sk_ASN1_TYPE_value(sequence, i);
        // Only direct elements of the outer sequence are looked at; strings inside nested
        // structures are skipped.
        if (item->type != V_ASN1_OCTET_STRING) continue;
        const ASN1_OCTET_STRING* octets = item->value.octet_string;
        out.emplace_back(octets->data, octets->data + octets->length);
    }
    // Frees the elements together with the stack; the result holds copies of their bytes.
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
    return out;
}

TEST(ContainerObject, PublicKeyUsersThroughTheOpenedContainer) {
    TestDrivers drivers;
    TempFile file;
    createContainer(file, kMarkPassword, 256 * 1024);
    const RsaUser user;
    cTVContainer unopened;
    EXPECT_EQ(unopened.addPublicKeyUser(user.certificate.data(), user.certificate.size(), true), 22) << "no header yet";

    const int32_t handle = storage_apple_open(file.open(), kMarkPassword, 0, nullptr);
    ASSERT_GT(handle, 0);
    iStorage* storage = *storage_apple_findStorage(handle);
    // The opened container keeps the header with the unlocked data block.
    ASSERT_EQ(storage->addPublicKeyUser(user.certificate.data(), user.certificate.size(), true), 0);
    // Adding the same certificate again is refused with 24 instead of making a second entry.
    EXPECT_EQ(storage->addPublicKeyUser(user.certificate.data(), user.certificate.size(), true), 24);

    std::vector<uint8_t> der(256);
    uint32_t length = uint32_t(der.size());
    ASSERT_EQ(storage->exportPublicKeyUsers(der.data(), &length), 0);
    der.resize(length);
    const auto strings = octetStrings(der);
    // One user appears as two strings: the 20-byte public key hash, then an 8-byte value.
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[0], user.fingerprint);
    EXPECT_EQ(strings[1].size(), 8u);

    // Removal takes the public key hash, not the certificate that was added.
    EXPECT_EQ(storage->removePKEncSessKey(user.fingerprint.data(), user.fingerprint.size()), 0);
    // The vector was shrunk to the earlier export, which still leaves room for the two bytes of an
    // empty sequence.
    length = uint32_t(der.size());
    ASSERT_EQ(storage->exportPublicKeyUsers(der.data(), &length), 0);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(storage_apple_close(handle), 0);
}

}  // namespace
