/*
 * Checks that sha256Hex on text and sha256Digest on a byte span both give the known digest of the
 * same input.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/values/hex.h"
#include "engine/crypto/hashes/sha256_digest.h"

namespace tessarine {
namespace {

std::string sha256DigestTestAllBytes() {
    std::string bytes;
    // Covers each byte value, zero included; 256 bytes are four full blocks, so the padding needs
    // a fifth.
    for (int i = 0; i < 256; ++i) bytes += char(i);
    return bytes;
}

// FIPS 180-4's examples, then digests by Python's hashlib.
TEST(Sha256Digest, HexAndBytesMatchKnownDigests) {
    const std::pair<std::string, const char*> rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
        {sha256DigestTestAllBytes(), "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
    };
    for (const auto& [text, hex] : rows) {
        EXPECT_EQ(sha256Hex(text), hex) << text.size();
        // Built from data and size, so embedded zeros count here too.
        const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        EXPECT_EQ(lowerHex(sha256Digest(bytes)), hex) << text.size();
    }
}

}  // namespace
}  // namespace tessarine
