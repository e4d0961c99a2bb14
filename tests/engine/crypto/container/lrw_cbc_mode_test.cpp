/*
 * Checks the container's LRW and CBC sector modes against slower results built independently. For
 * a cipher row, random material is cut into keys, a block oracle from OpenSSL, libgcrypt or the
 * registry feeds referenceLrw or referenceCbc, and the library must encrypt to the same bytes and
 * decrypt them back to the plaintext. Narrower tests pin down the LRW index, the CBC sector values
 * and the AES-CBC code paths called directly. The generators have constant seeds, so a failure
 * repeats, but an added draw shifts the random data that follows it in that test.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/container/modes/aes_cbc_sectors.h"
#include "tests/engine/crypto/container/container_oracles.h"

namespace {

// The iterator range is not checked, so n must not exceed the size of the material; the callers
// here ask for at most 56 of 64 bytes.
Bytes keyOf(const Bytes& material, size_t n) { return Bytes(material.begin(), material.begin() + n); }

// The registry's own GOST: its key transformation has no outside oracle (the
// block cipher is checked against libgcrypt elsewhere); here it only feeds the
// independent chain of the reference.
BlockOracle registryGost(const Bytes& key) {
    // The key is captured by value, so the oracle stays usable after the caller's Bytes is gone. A
    // new cipher object per block is slow but carries no state from one call to the next.
    return [key](const Bytes& block, bool encrypt) {
        cSymAlg* gost = nullptr;
        if (symalg_create(&gost, 133, key.data(), int32_t(key.size())) != 0) throw std::runtime_error("GOST");
        Bytes out(block.size());
        // The length passed is the constant 8, so this oracle can only serve a row whose block
        // size is 8.
        const int code =
            encrypt ? gost->encryptBlock(block.data(), out.data(), 8) : gost->decryptBlock(block.data(), out.data(), 8);
        // Released before the code is checked, so that the throw below does not leak the object.
        symalg_release(gost);
        if (code != 0) throw std::runtime_error("GOST block");
        return out;
    };
}

// Each cipher of the table with a reference block cipher for a mode: the
// data key is the first keyBytes of the material.
struct SectorOracleCase {
    uint32_t containerId;
    // In bytes. It also sets how much of the material's end becomes the LRW tweak key.
    size_t block;
    // Together with block this must stay within the 64 bytes of material: the 56-byte key and
    // 8-byte block of 0xB0 use them up exactly, without overlap.
    size_t keyBytes;
    // The mode is a parameter because the word order of 0xE0 differs between CBC and LRW; the
    // other rows ignore it.
    std::function<BlockOracle(const Bytes& key, uint32_t mode)> oracle;
};

std::vector<SectorOracleCase> oracleCases() {
    auto openssl = [](const char* name) {
        // Only the pointer is captured, so the name must outlive the oracle; the string literals
        // below do.
        return [name](const Bytes& k, uint32_t) { return opensslEcbOracle(name, k); };
    };
    auto gcrypt = [](int algo) { return [algo](const Bytes& k, uint32_t) { return gcryptEcbOracle(algo, k); }; };
    auto blowfish = [](const Bytes& k, uint32_t) { return wordSwapped(opensslEcbOracle("BF-ECB", k)); };
    return {
        {0xF0, 16, 32, openssl("AES-256-ECB")},
        {0xE8, 16, 32, gcrypt(GCRY_CIPHER_SERPENT256)},
        {0xA0, 16, 32, gcrypt(GCRY_CIPHER_TWOFISH)},
        {0x80, 8, 32, blowfish},
        {0xC0, 8, 16, blowfish},
        {0xB0, 8, 56, blowfish},
        {0xE0, 8, 16,
         [](const Bytes& k, uint32_t mode) {
             const BlockOracle cast = opensslEcbOracle("CAST5-ECB", k);
             // CBC needs the words swapped, while LRW takes CAST5 as OpenSSL computes it. The
             // Blowfish rows swap in both modes.
             return mode == kSectorModeCbc ? wordSwapped(cast) : cast;
         }},
        {0x40, 8, 8, openssl("DES-ECB")},
        {0xD0, 8, 24, openssl("DES-EDE3-ECB")},
        {0x20, 8, 16, gcrypt(GCRY_CIPHER_IDEA)},
        {0xAA, 8, 32, [](const Bytes& k, uint32_t) { return registryGost(k); }},
    };
}

TEST(LrwMode, AgreesWithSlowReference) {
    std::mt19937 rng(2002);
    // The table goes to the library but not to referenceLrw, so a match also shows that LRW output
    // does not depend on it.
    const Bytes table = randomBytesFor(rng, 512);
    for (const auto& c : oracleCases()) {
        SCOPED_TRACE(c.containerId);
        // The fourth value is 2^61 - 1, whose byte position, 512 times as large, no longer fits in
        // 64 bits.
        for (const uint64_t sector :
             {uint64_t(0), uint64_t(2), uint64_t(0x0001000100010001), ~uint64_t(0) >> 3, uint64_t(rng()) << 20}) {
            const Bytes material = randomBytesFor(rng, 64);
            // One full sector and three more blocks, 560 bytes for a 16-byte block and 536 for an
            // 8-byte one, so the run crosses a sector boundary and ends short.
            const Bytes plain = randomBytesFor(rng, 512 + 3 * c.block);
            // The tweak key is the last block of the material: bytes 48 to 63 for 16-byte blocks,
            // 56 to 63 for 8-byte ones.
            const Bytes m(material.end() - c.block, material.end());
            const BlockOracle oracle = c.oracle(keyOf(material, c.keyBytes), kSectorModeLrw);
            PreparedCipher cipher(c.containerId, kSectorModeLrw, material, table);
            ASSERT_EQ(cipher.prepareCode, kCipherSuccess);
            const Bytes expected = referenceLrw(oracle, m, sector, plain, true);
            EXPECT_EQ(cipher.run(sector, plain, true), expected);
            // Decrypts the reference's ciphertext, not the library's own, so an error made alike
            // in both directions cannot cancel out.
            EXPECT_EQ(cipher.run(sector, expected, false), plain);
        }
    }
}

// Block 3 of a run at sector 2 has index 2*512 + 3*16 = 1072: enciphering it
// alone as the first block of a run at byte index 1072 gives the same bytes.
TEST(LrwMode, IndexIsTheBytePosition) {
    std::mt19937 rng(1072);
    const Bytes material = randomBytesFor(rng, 64);
    const Bytes plain = randomBytesFor(rng, 64);
    PreparedCipher cipher(0xF0, kSectorModeLrw, material, Bytes(512, 0));
    const Bytes run = cipher.run(2, plain, true);
    const Bytes m(material.end() - 16, material.end());
    const Bytes t = slowMultiply(m, 1072);
    const Bytes block3(plain.begin() + 48, plain.end());
    // The tweak is XORed in before and after the block cipher, with the data key from the front of
    // the material and m from its end.
    const Bytes expected = xorBytes(opensslCrypt("AES-256-ECB", keyOf(material, 32), {}, xorBytes(block3, t), true), t);
    EXPECT_EQ(Bytes(run.begin() + 48, run.end()), expected);
}

TEST(CbcMode, AgreesWithSlowReference) {
    std::mt19937 rng(512);
    for (const auto& c : oracleCases()) {
        SCOPED_TRACE(c.containerId);
        for (const uint64_t sector : {uint64_t(0), uint64_t(5), uint64_t(0x0001000100010001),
                                      uint64_t(0xFFFFFFFFFFFFFFFF), uint64_t(rng()) << 16 | 77}) {
            const Bytes material = randomBytesFor(rng, 64);
            const Bytes table = randomBytesFor(rng, 512);
            // Three full sectors and a fourth of only two blocks: 1568 bytes for 16-byte blocks,
            // 1552 for 8-byte ones.
            const Bytes plain = randomBytesFor(rng, 3 * 512 + 2 * c.block);
            const BlockOracle oracle = c.oracle(keyOf(material, c.keyBytes), kSectorModeCbc);
            PreparedCipher cipher(c.containerId, kSectorModeCbc, material, table);
            ASSERT_EQ(cipher.prepareCode, kCipherSuccess);
            // The GOST row is chained as CFB even though the library is asked for kSectorModeCbc;
            // the other rows use real CBC.
            const Chain chain = c.containerId == 0xAA ? Chain::kCfb : Chain::kCbc;
            const Bytes expected = referenceCbc(oracle, c.block, table, sector, plain, true, chain);
            EXPECT_EQ(cipher.run(sector, plain, true), expected);
            EXPECT_EQ(cipher.run(sector, expected, false), plain);
        }
    }
}

// Start 0 over three sectors uses 0, 0x0001000100010001, 0x0002000200020002;
// start 5 uses 5, 6, 7. With the zero table the IV is the sector value twice
// and nothing is whitened, so each sector is plain AES-CBC from that IV.
TEST(CbcMode, SectorValuesAndTheZeroTable) {
    std::mt19937 rng(0);
    const Bytes material = randomBytesFor(rng, 32);
    const Bytes plain = randomBytesFor(rng, 3 * 512);
    struct Case {
        uint64_t start;
        uint64_t values[3];
    };
    // From 0xFFFF the count carries into the next 16 bits, giving 0x10000. From all ones it wraps
    // to 0 and then goes on to 0x0001000100010001, just as a run started at 0 does.
    const Case cases[] = {{0, {0, 0x0001000100010001, 0x0002000200020002}},
                          {5, {5, 6, 7}},
                          {0xFFFF, {0xFFFF, 0x10000, 0x10001}},
                          {0xFFFFFFFFFFFFFFFF, {0xFFFFFFFFFFFFFFFF, 0, 0x0001000100010001}}};
    for (const Case& c : cases) {
        CipherCrtLib library;
        ASSERT_EQ(library.init(0xF0, kSectorModeCbc), kCipherSuccess);
        Bytes data = plain;
        library.cryptSectors(c.start, 1, material.data(), material.size(), nullptr, data.data(), data.size());
        for (int s = 0; s < 3; ++s) {
            Bytes iv = tweakValue(c.values[s]);
            // Repeats the first 8 bytes in bytes 8 to 15, which makes the 16-byte IV out of one
            // 64-bit sector value.
            std::copy(iv.begin(), iv.begin() + 8, iv.begin() + 8);
            const Bytes sectorPlain(plain.begin() + 512 * s, plain.begin() + 512 * (s + 1));
            EXPECT_EQ(Bytes(data.begin() + 512 * s, data.begin() + 512 * (s + 1)),
                      opensslCrypt("AES-256-CBC", material, iv, sectorPlain, true))
                << c.start << " sector " << s;
        }
    }
}

// Each sector whitened with the table and chained from its own IV through
// OpenSSL's AES-CBC (encryption whitens first, decryption last).
Bytes opensslCbcSectors(const Bytes& key, const Bytes& table, const Bytes& ivs, const Bytes& data, bool encrypt) {
    // A 24-byte key gives AES-192-CBC.
    const std::string name = "AES-" + std::to_string(8 * key.size()) + "-CBC";
    Bytes out;
    for (size_t done = 0, s = 0; done < data.size(); done += 512, ++s) {
        // The last sector may be short, but it must still be whole 16-byte blocks.
        const Bytes sector(data.begin() + long(done), data.begin() + long(std::min(data.size(), done + 512)));
        const Bytes iv(ivs.begin() + long(16 * s), ivs.begin() + long(16 * s + 16));
        // Cut to the sector's length, so a short last sector uses only the start of the table.
        const Bytes whitening(table.begin(), table.begin() + long(sector.size()));
        const Bytes part = encrypt ? opensslCrypt(name.c_str(), key, iv, xorBytes(sector, whitening), true)
                                   : xorBytes(opensslCrypt(name.c_str(), key, iv, sector, false), whitening);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Every path over odd run shapes (one block, short last sectors, 1, 7, 8, 9,
// 17 sectors: encryption runs eight chains side by side), every key length,
// in place and out of place, against OpenSSL. Run with
// TESSARINE_CRYPTO_WITHOUT=avx or TESSARINE_CRYPTO_PORTABLE=1, the library's
// CBC tests above take the other paths.
TEST(CbcAes, EveryPathAgreesWithOpenssl) {
    std::mt19937 rng(5120);
    // The last length fills sixteen sectors except for one block, so the final chain ends 16 bytes
    // before its neighbours.
    const size_t lengths[] = {16, 208, 512, 4096, 7 * 512, 9 * 512, 17 * 512, 8 * 512 + 208, 15 * 512 + 496};
    for (const CbcAesPath path : {CbcAesPath::kPortable, CbcAesPath::kAesNi, CbcAesPath::kAesNiAvx}) {
        if (!cbc_aes_path_available(path)) {
            std::printf("CBC-AES path %s not on this processor\n", cbc_aes_path_name(path));
            continue;
        }
        SCOPED_TRACE(cbc_aes_path_name(path));
        for (const size_t keyBytes : {size_t(16), size_t(24), size_t(32)}) {
            for (const size_t length : lengths) {
                const Bytes key = randomBytesFor(rng, keyBytes);
                const Bytes table = randomBytesFor(rng, 512);
                // One IV per started sector, rounded up: 8 * 512 + 208 = 4304 bytes give (4304 +
                // 511) / 512 = 9 IVs, or 144 bytes.
                const Bytes ivs = randomBytesFor(rng, 16 * ((length + 511) / 512));
                const Bytes plain = randomBytesFor(rng, length);
                aes_key schedule{};
                // The same schedule is passed for both directions below.
                ASSERT_EQ(aes_set_key(key.data(), &schedule, int(keyBytes)), 1);
                const Bytes expected = opensslCbcSectors(key, table, ivs, plain, true);
                // Checks the oracle against itself first, so a mistake in its whitening order is
                // not blamed on the path under test.
                ASSERT_EQ(opensslCbcSectors(key, table, ivs, expected, false), plain);
                Bytes out(length);
                cbc_aes_sectors(path, schedule, table.data(), ivs.data(), plain.data(), out.data(), length, true);
                EXPECT_EQ(out, expected) << keyBytes << " " << length;
                cbc_aes_sectors(path, schedule, table.data(), ivs.data(), expected.data(), out.data(), length, false);
                EXPECT_EQ(out, plain) << keyBytes << " " << length;
                Bytes inPlace = plain;
                // In place, decryption is the delicate direction: a ciphertext block is still
                // needed for chaining the next one after its plaintext has overwritten it.
                cbc_aes_sectors(path, schedule, table.data(), ivs.data(), inPlace.data(), inPlace.data(), length, true);
                EXPECT_EQ(inPlace, expected) << keyBytes << " " << length;
                cbc_aes_sectors(path, schedule, table.data(), ivs.data(), inPlace.data(), inPlace.data(), length,
                                false);
                EXPECT_EQ(inPlace, plain) << keyBytes << " " << length;
            }
        }
    }
}

// Through the library over more sectors than one batch of IVs, in place as the
// volume code runs it, against the slow reference.
TEST(CbcAes, LibraryRunsAcrossBatches) {
    std::mt19937 rng(77);
    const Bytes material = randomBytesFor(rng, 64);
    const Bytes table = randomBytesFor(rng, 512);
    const BlockOracle oracle = opensslEcbOracle("AES-256-ECB", keyOf(material, 32));
    // The last start is 16 below the 64-bit wrap, so a run of 38 sectors passes it.
    for (const uint64_t sector : {uint64_t(3), uint64_t(0x0007000700070007), uint64_t(0xFFFFFFFFFFFFFFF0)}) {
        // 37 full sectors and a last one of three blocks.
        const Bytes plain = randomBytesFor(rng, 37 * 512 + 48);
        PreparedCipher cipher(0xF0, kSectorModeCbc, material, table);
        ASSERT_EQ(cipher.prepareCode, kCipherSuccess);
        const Bytes expected = referenceCbc(oracle, 16, table, sector, plain, true);
        Bytes data = plain;
        ASSERT_EQ(cipher_encrypt_sectors(&cipher.library, cipher.context, sector, data.data(), data.data(), data.size(),
                                         kSectorModeCbc),
                  kCipherSuccess);
        EXPECT_EQ(data, expected) << sector;
        // Works on what the encryption above left in data, so it undoes the library's own result
        // in the same buffer.
        ASSERT_EQ(cipher_decrypt_sectors(&cipher.library, cipher.context, sector, data.data(), data.data(), data.size(),
                                         kSectorModeCbc),
                  kCipherSuccess);
        EXPECT_EQ(data, plain) << sector;
    }
}

}  // namespace
