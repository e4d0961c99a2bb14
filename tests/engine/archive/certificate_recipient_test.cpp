/*
 * Builds the packet that carries an archive's session key to a certificate holder, and has the
 * openssl tool open it as an independent check. The certificate and private key are made in a
 * temporary directory. The test takes the packet apart by hand, writes the encrypted number to a
 * file, decrypts it there and compares the result with the session key it started from.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/archive/tva_key.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "tests/engine/archive/archive_fixture.h"
#include "tests/engine/crypto/pgp/gnupg_home.h"

namespace {

using namespace archive_test;
using Bytes = std::vector<uint8_t>;

// A public-key packet for an X.509 recipient, opened with OpenSSL and the
// recipient's private key: the RSA block carries the algorithm and the key.
TEST(CertificateRecipient, OpenSslOpensThePacketWithTheCertificatesKey) {
    // The test relies on the openssl command for both the certificate and the decryption, so it is
    // skipped where that isn't installed.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    char pattern[] = "/tmp/tessarine-x509-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + dir + "/key.pem' -outform DER -out '" +
                     dir + "/cert.der' -subj /CN=recipient -days 2 >/dev/null 2>&1")
                        .c_str()),
        0);
    Bytes certificate = pgp_test::readFile(dir + "/cert.der");
    Bytes sessionKey = testKey();

    for (uint32_t type : {0u, 1u}) {
        SCOPED_TRACE(type);
        cSecureBytes block;
        std::vector<uint8_t> fingerprint;
        ASSERT_EQ(makePublicKeyEncryptedSessionKeyPacket(block, kTwofish, sessionKey.data(), 32, certificate.data(),
                                                         static_cast<int32_t>(certificate.size()), type, &fingerprint),
                  0);
        uint8_t tag = 0;
        const uint8_t* body = nullptr;
        int32_t length = 0, offset = 0;
        ASSERT_EQ(pgp_next_packet(&tag, &body, &length, block.data(), block.length(), &offset), 0);
        ASSERT_EQ(tag, pgpTagPkesk);
        EXPECT_EQ(body[0], 3);
        EXPECT_EQ(Bytes(body + 1, body + 9), Bytes(8, 0));  // no key id for a certificate
        EXPECT_EQ(body[9], 1);
        // The encrypted number starts with its length in bits, high byte first, and is stored
        // without leading zero bytes. 1024 bits give 1031 / 8 = 128 bytes; 1016 bits give 1023 / 8
        // = 127.
        uint32_t bits = (uint32_t{body[10]} << 8) | body[11];
        size_t bytes = (bits + 7) / 8;
        // A 1024-bit key has a 128-byte modulus, so a 127-byte number gets one zero in front.
        // Without the padding, about one run in 256 would hand openssl input that is too short.
        Bytes encrypted(128 - bytes, 0);  // left-padded to the modulus length
        encrypted.insert(encrypted.end(), body + 12, body + 12 + bytes);

        FILE* f = std::fopen((dir + "/c.bin").c_str(), "wb");
        std::fwrite(encrypted.data(), 1, encrypted.size(), f);
        std::fclose(f);
        ASSERT_EQ(std::system(("openssl pkeyutl -decrypt -inkey '" + dir + "/key.pem' -in '" + dir + "/c.bin' -out '" +
                               dir + "/p.bin' 2>/dev/null")
                                  .c_str()),
                  0);
        Bytes plain = pgp_test::readFile(dir + "/p.bin");
        // One algorithm byte, two more bytes and the 32 key bytes make 35; the key is compared
        // from the end.
        ASSERT_EQ(plain.size(), 1u + 2u + 32u);
        EXPECT_EQ(plain[0], kTwofish);
        EXPECT_EQ(Bytes(plain.end() - 32, plain.end()), sessionKey);

        // The trailing fingerprint identifies the recipient.
        EXPECT_TRUE(findPublicKeyPacket(block, fingerprint.data(), static_cast<int32_t>(fingerprint.size()), false));
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
