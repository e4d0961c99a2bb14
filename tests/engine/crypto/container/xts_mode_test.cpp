#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/ciphers/sym_alg_block128.h"
#include "engine/crypto/container/modes/sector_mode_runs.h"
#include "engine/crypto/container/xts/aes_xts.h"
#include "tests/engine/crypto/container/container_oracles.h"

namespace {

const XtsAesPath kAllPaths[] = {XtsAesPath::kPortable, XtsAesPath::kAesNi, XtsAesPath::kAesNiAvx, XtsAesPath::kVaes256,
                                XtsAesPath::kVaes512};

struct XtsKeys {
    aes_key data{}, tweak{};
    explicit XtsKeys(const Bytes& key64) {
        aes_set_key(key64.data(), &data, 32);
        aes_set_key(key64.data() + 32, &tweak, 32);
    }
};

Bytes runPath(XtsAesPath path, const Bytes& key64, uint64_t sector, const Bytes& in, bool encrypt) {
    const XtsKeys keys(key64);
    Bytes out(in.size());
    xts_aes_crypt(path, keys.data, keys.tweak.enc, sector, in.data(), out.data(), in.size(), encrypt);
    return out;
}

// IEEE 1619-2007 vectors 10 to 14: XTS-AES-256 over one 512-byte unit with
// the digits of e and pi as keys; the published first 32 and last 16 bytes.
struct IeeeVector {
    uint64_t unit;
    const char* head;
    const char* tail;
};

const IeeeVector kIeeeVectors[] = {
    {0xff, "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b", "c4f36ffda9fcea70b9c6e693e148c151"},
    {0xffff, "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11", "a4f9e27b42af8100cb9d59cef9645803"},
    {0xffffff, "e387aaa58ba483afa7e8eb469778317ecf4cf573aa9d4eac23f2cdf914e4e200", "2263a1eef52dd6888c309f5a7d712826"},
    {0xffffffff, "bf53d2dade78e822a4d949a9bc6766b01b06a8ef70d26748c6a7fc36d80ae4c5",
     "4c82f335abb152c4a93411373aaa8220"},
    {0xffffffffff, "64497e5a831e4a932c09be3e5393376daa599548b816031d224bbf50a818ed23",
     "d609d273ad5b0d59631c531f6a0a57b9"},
};

TEST(XtsAes, IeeeVectorsOnEveryPath) {
    const Bytes key = hexBytes(
        "2718281828459045235360287471352662497757247093699959574966967627"
        "3141592653589793238462643383279502884197169399375105820974944592");
    Bytes plain(512);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    for (const XtsAesPath path : kAllPaths) {
        if (!xts_aes_path_available(path)) continue;
        SCOPED_TRACE(xts_aes_path_name(path));
        for (const auto& v : kIeeeVectors) {
            const Bytes cipher = runPath(path, key, v.unit, plain, true);
            EXPECT_EQ(toHex(cipher).substr(0, 64), v.head);
            EXPECT_EQ(toHex(cipher).substr(1024 - 32), v.tail);
            EXPECT_EQ(cipher, opensslXts(key, v.unit, plain, true));
            EXPECT_EQ(runPath(path, key, v.unit, cipher, false), plain);
        }
    }
    // The same through the library, whose container key layout is the
    // standard's: data key first, tweak key from byte 32.
    PreparedCipher library(0xF0, kSectorModeXts, key, Bytes(512, 0));
    for (const auto& v : kIeeeVectors) {
        const Bytes cipher = library.run(v.unit, plain, true);
        EXPECT_EQ(toHex(cipher).substr(0, 64), v.head);
        EXPECT_EQ(toHex(cipher).substr(1024 - 32), v.tail);
    }
}

// Random keys, sector numbers and run lengths (whole units, short last units,
// single blocks, runs longer than one tweak batch) on every path, in place and
// out of place, against OpenSSL. Run with TESSARINE_CRYPTO_WITHOUT=avx or
// TESSARINE_CRYPTO_PORTABLE=1, the library takes the other paths.
TEST(XtsAes, EveryPathAgreesWithOpenssl) {
    std::mt19937 rng(1619);
    // 7, 8, 9, 17 and 33 units: eight units run side by side on some paths,
    // tweaks are made sixteen units at a time.
    const size_t lengths[] = {16,       48,       112,          128,     496,     512,
                              528,      1024,     4096,         7 * 512, 9 * 512, 8192 + 512 + 208,
                              17 * 512, 33 * 512, 24 * 512 + 48};
    for (const XtsAesPath path : kAllPaths) {
        if (!xts_aes_path_available(path)) {
            std::printf("XTS-AES path %s not on this processor\n", xts_aes_path_name(path));
            continue;
        }
        SCOPED_TRACE(xts_aes_path_name(path));
        for (const size_t length : lengths) {
            const Bytes key = randomBytesFor(rng, 64);
            const uint64_t sector = uint64_t(rng()) << 32 | rng();
            const Bytes plain = randomBytesFor(rng, length);
            const Bytes expected = opensslXts(key, sector, plain, true);
            ASSERT_EQ(runPath(path, key, sector, plain, true), expected) << length;
            ASSERT_EQ(runPath(path, key, sector, expected, false), plain) << length;
            const XtsKeys keys(key);
            Bytes inPlace = plain;
            xts_aes_crypt(path, keys.data, keys.tweak.enc, sector, inPlace.data(), inPlace.data(), length, true);
            EXPECT_EQ(inPlace, expected);
            xts_aes_crypt(path, keys.data, keys.tweak.enc, sector, inPlace.data(), inPlace.data(), length, false);
            EXPECT_EQ(inPlace, plain);
        }
    }
}

TEST(XtsAes, SectorValueWrapsAcrossUnits) {
    std::mt19937 rng(7);
    const Bytes key = randomBytesFor(rng, 64);
    const Bytes plain = randomBytesFor(rng, 3 * 512);
    for (const XtsAesPath path : kAllPaths) {
        if (!xts_aes_path_available(path)) continue;
        EXPECT_EQ(runPath(path, key, ~uint64_t(0), plain, true), opensslXts(key, ~uint64_t(0), plain, true));
    }
}

// Through the library: AES with the container's key layout, and the ciphers
// libgcrypt has in XTS.
TEST(XtsLibrary, AgreesWithOpensslAndLibgcrypt) {
    std::mt19937 rng(2007);
    const Bytes table = randomBytesFor(rng, 512);
    struct Case {
        uint32_t containerId;
        int gcryptAlgo;  // 0: OpenSSL's AES-256-XTS
    };
    const Case cases[] = {{0xF0, 0}, {0xE8, GCRY_CIPHER_SERPENT256}, {0xA0, GCRY_CIPHER_TWOFISH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.containerId);
        for (const size_t length : {size_t(16), size_t(512), size_t(1024 + 48), size_t(40 * 512)}) {
            const Bytes key = randomBytesFor(rng, 64);
            const uint64_t sector = rng();
            const Bytes plain = randomBytesFor(rng, length);
            PreparedCipher cipher(c.containerId, kSectorModeXts, key, table);
            ASSERT_EQ(cipher.prepareCode, kCipherSuccess);
            const Bytes expected =
                c.gcryptAlgo ? gcryptXts(c.gcryptAlgo, key, sector, plain, true) : opensslXts(key, sector, plain, true);
            EXPECT_EQ(cipher.run(sector, plain, true), expected);
            EXPECT_EQ(cipher.run(sector, expected, false), plain);
        }
    }
}

// Camellia keyed as RFC 3713 through the XTS mode (batched tweaks, the
// class's many-block path: whichever path this process dispatches to) against
// libgcrypt's XTS: run shapes in whole and short units, both key sizes,
// in place and out of place.
TEST(XtsCamellia, AgreesWithLibgcrypt) {
    std::mt19937 rng(1619);
    struct Shape {
        size_t units, tail;  // whole 512-byte units, then a short unit of tail bytes
    };
    const Shape shapes[] = {{1, 0}, {7, 0}, {8, 0}, {16, 0}, {17, 0}, {33, 0}, {0, 48}, {2, 16}, {17, 496}, {40, 0}};
    for (const int algo : {GCRY_CIPHER_CAMELLIA128, GCRY_CIPHER_CAMELLIA256}) {
        const size_t keyBytes = algo == GCRY_CIPHER_CAMELLIA128 ? 16 : 32;
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(testing::Message() << keyBytes << " " << shape.units << "+" << shape.tail);
            const Bytes key = randomBytesFor(rng, 2 * keyBytes);
            std::unique_ptr<cSymAlg> data(cAlgCamellia::createRfc3713(key.data(), int32_t(keyBytes)));
            std::unique_ptr<cSymAlg> tweak(cAlgCamellia::createRfc3713(key.data() + keyBytes, int32_t(keyBytes)));
            ASSERT_TRUE(data && tweak);
            const uint64_t sector = uint64_t(rng()) << 32 | rng();
            const Bytes plain = randomBytesFor(rng, 512 * shape.units + shape.tail);
            const Bytes expected = gcryptXts(algo, key, sector, plain, true);
            Bytes out(plain.size());
            ASSERT_EQ(xts_crypt_run(*data, *tweak, sector, plain.data(), out.data(), plain.size(), true), 0);
            ASSERT_EQ(out, expected);
            ASSERT_EQ(xts_crypt_run(*data, *tweak, sector, expected.data(), out.data(), out.size(), false), 0);
            ASSERT_EQ(out, plain);
            Bytes inPlace = plain;
            xts_crypt_run(*data, *tweak, sector, inPlace.data(), inPlace.data(), inPlace.size(), true);
            EXPECT_EQ(inPlace, expected);
            xts_crypt_run(*data, *tweak, sector, inPlace.data(), inPlace.data(), inPlace.size(), false);
            EXPECT_EQ(inPlace, plain);
        }
    }
}

// The container's Camellia-256 (the stored schedule) in XTS, against XTS
// built slowly from the single-block core, across the batch boundary and a
// unit number that wraps.
TEST(XtsCamellia, LibraryAgreesWithSingleBlockReference) {
    std::mt19937 rng(1620);
    const Bytes table(512, 0);
    for (const size_t length : {size_t(16), size_t(512 + 48), size_t(33 * 512), size_t(3 * 512)}) {
        const Bytes key = randomBytesFor(rng, 64);
        const uint64_t sector = length == 3 * 512 ? ~uint64_t(0) : rng();
        const Bytes plain = randomBytesFor(rng, length);
        camellia_key *dataKey = nullptr, *tweakKey = nullptr;
        ASSERT_EQ(camellia_set_key(&dataKey, key.data(), 256), 0);
        ASSERT_EQ(camellia_set_key(&tweakKey, key.data() + 32, 256), 0);
        Bytes expected(length);
        for (size_t done = 0; done < length; done += 512) {
            Bytes t = tweakValue(sector + done / 512);
            camellia_encrypt_block(tweakKey, t.data(), t.data());
            for (size_t j = done; j < std::min(length, done + 512); j += 16) {
                uint8_t x[16];
                for (int b = 0; b < 16; ++b) x[b] = plain[j + b] ^ t[b];
                camellia_encrypt_block(dataKey, x, x);
                for (int b = 0; b < 16; ++b) expected[j + b] = x[b] ^ t[b];
                slowDouble(t);
            }
        }
        camellia_release(&dataKey);
        camellia_release(&tweakKey);
        PreparedCipher cipher(0xCA, kSectorModeXts, key, table);
        ASSERT_EQ(cipher.prepareCode, kCipherSuccess);
        EXPECT_EQ(cipher.run(sector, plain, true), expected) << length;
        EXPECT_EQ(cipher.run(sector, expected, false), plain) << length;
    }
}

// Serpent and Twofish over runs of 1 to 33 units of 512 bytes, or of 4096-byte
// pieces (8 units each), with a short last unit too, in place and out of place
// in both directions, against libgcrypt's XTS unit by unit. The library takes
// whatever code the processor gets; run with TESSARINE_CRYPTO_PORTABLE=1 and
// TESSARINE_CRYPTO_WITHOUT=avx2 for the others.
TEST(XtsLibrary, SerpentAndTwofishAgreeWithLibgcryptOverRunShapes) {
    std::mt19937 rng(1619 * 2);
    const Bytes table = randomBytesFor(rng, 512);
    struct Case {
        uint32_t containerId;
        int gcryptAlgo;
    };
    for (const Case c : {Case{0xE8, GCRY_CIPHER_SERPENT256}, Case{0xA0, GCRY_CIPHER_TWOFISH}}) {
        for (const size_t piece : {size_t(512), size_t(4096)}) {
            for (const size_t pieces : {1, 7, 16, 17, 33}) {
                for (const size_t shortTail : {size_t(0), size_t(48)}) {
                    const size_t length = pieces * piece + shortTail;
                    SCOPED_TRACE(std::to_string(c.containerId) + ": " + std::to_string(length) + " bytes");
                    const Bytes key = randomBytesFor(rng, 64);
                    const uint64_t sector = uint64_t(rng()) << 32 | rng();
                    const Bytes plain = randomBytesFor(rng, length);
                    PreparedCipher cipher(c.containerId, kSectorModeXts, key, table);
                    ASSERT_EQ(cipher.prepareCode, kCipherSuccess);
                    const Bytes expected = gcryptXts(c.gcryptAlgo, key, sector, plain, true);
                    ASSERT_EQ(gcryptXts(c.gcryptAlgo, key, sector, expected, false), plain);
                    EXPECT_EQ(cipher.run(sector, plain, true), expected);
                    EXPECT_EQ(cipher.run(sector, expected, false), plain);
                    Bytes inPlace = plain;
                    ASSERT_EQ(cipher_encrypt_sectors(&cipher.library, cipher.context, sector, inPlace.data(),
                                                     inPlace.data(), length, kSectorModeXts),
                              kCipherSuccess);
                    EXPECT_EQ(inPlace, expected);
                    ASSERT_EQ(cipher_decrypt_sectors(&cipher.library, cipher.context, sector, inPlace.data(),
                                                     inPlace.data(), length, kSectorModeXts),
                              kCipherSuccess);
                    EXPECT_EQ(inPlace, plain);
                }
            }
        }
    }
}

// Over 1024 bytes the second unit has tweak value s + 1; over 48 bytes only s.
TEST(XtsLibrary, UnitsTakeConsecutiveTweakValues) {
    std::mt19937 rng(3);
    const Bytes key = randomBytesFor(rng, 64);
    const Bytes table(512, 0);
    const Bytes plain = randomBytesFor(rng, 1024);
    PreparedCipher cipher(0xF0, kSectorModeXts, key, table);
    const Bytes whole = cipher.run(40, plain, true);
    const Bytes second = cipher.run(41, Bytes(plain.begin() + 512, plain.end()), true);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 512));
    const Bytes shortRun = cipher.run(40, Bytes(plain.begin(), plain.begin() + 48), true);
    EXPECT_TRUE(std::equal(shortRun.begin(), shortRun.end(), whole.begin()));
}

}  // namespace
