/*
 * Exercises the container cipher library from its algorithm table to whole-sector encryption in
 * LRW, CBC and XTS. A library object is first given a cipher and mode by init, then prepareKey
 * builds a key context that the sector functions use and releaseKey gives back; cryptSectors takes
 * the raw key instead and needs no context from the caller. Most functions return result codes,
 * whereas cryptSectors and encryptBlock throw CipherException. Results are checked by round trips,
 * by comparing the two routes and, for the padded tweak key, against OpenSSL.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/engine/crypto/container/container_oracles.h"

namespace {

const uint32_t kModes[] = {kSectorModeLrw, kSectorModeCbc, kSectorModeXts};

// Returns the algorithm table as a vector of its own, so callers can loop over it after the
// library object and its list are gone.
std::vector<CipherAlgorithmInfo> listed() {
    CipherCrtLib library;
    CipherAlgorithmInfo* list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(library.listAlgorithms(&list, &count), kCipherSuccess);
    // The entries must be copied before freeAlgorithmList takes the array back.
    std::vector<CipherAlgorithmInfo> out(list, list + count);
    library.freeAlgorithmList(list, count);
    return out;
}

TEST(CipherLibrary, ResultTextsAndException) {
    EXPECT_STREQ(cipher_result_text(0), "Success.");
    EXPECT_STREQ(cipher_result_text(4), "Unsupported mode.");
    EXPECT_STREQ(cipher_result_text(7), "Invalid argument");
    EXPECT_STREQ(cipher_result_text(9), "Internal error.");
    // Codes past the end of the table and negative ones fall back to a fixed text.
    EXPECT_STREQ(cipher_result_text(10), "Unknown result.");
    EXPECT_STREQ(cipher_result_text(-1), "Unknown result.");
    try {
        cipher_throw_invalid_key();
        // Reached only if the call above returns instead of throwing.
        FAIL();
    } catch (const CipherException& e) {
        EXPECT_EQ(e.code(), kCipherInvalidKey);
        EXPECT_STREQ(e.what(), "Invalid key specified.");
    }
}

TEST(CipherLibrary, DescriptorsFollowTheTable) {
    const auto all = listed();
    ASSERT_FALSE(all.empty());
    for (const auto& info : all) {
        SCOPED_TRACE(info.containerId);
        CipherCrtLib library;
        CipherAlgorithmInfo one{};
        uint32_t registryId = 0;
        ASSERT_EQ(library.getAlgorithmInfo(info.containerId, &one, &registryId), kCipherSuccess);
        // The comparison covers every byte of the struct, padding included, so both ways of
        // getting a descriptor must fill it identically.
        EXPECT_EQ(std::memcmp(&one, &info, sizeof one), 0);
        EXPECT_EQ(registryId, info.registryId);
        EXPECT_EQ(info.keyBytes, info.keyBits / 8);
        // Any cipher with a key takes 64 bytes for LRW. XTS also needs 16-byte blocks, so a cipher
        // with 8-byte blocks reports 0 there.
        EXPECT_EQ(info.lrwKeyBytes, info.keyBits ? 64u : 0u);
        EXPECT_EQ(info.xtsKeyBytes, info.keyBits && info.blockBytes == 16 ? 64u : 0u);
    }
    CipherCrtLib library;
    CipherAlgorithmInfo aes{};
    ASSERT_EQ(library.getAlgorithmInfo(0xF0, &aes, nullptr), kCipherSuccess);
    // The name field is 16 bytes and need not end in a zero, hence the bounded length.
    EXPECT_EQ(std::string(aes.name, strnlen(aes.name, 16)), "AES (Rijndael)");
    EXPECT_EQ(aes.keyBits, 256u);
    EXPECT_EQ(aes.blockBytes, 16u);
    EXPECT_EQ(aes.registryId, 136u);
    CipherAlgorithmInfo plain{};
    ASSERT_EQ(library.getAlgorithmInfo(0xFE, &plain, nullptr), kCipherSuccess);
    // The full name is longer than the field, so it is cut after 16 characters with no terminator.
    EXPECT_EQ(std::string(plain.name, 16), "Plaintext or une");
    EXPECT_EQ(plain.keyBits + plain.blockBytes + plain.lrwKeyBytes + plain.xtsKeyBytes, 0u);
    EXPECT_EQ(library.getAlgorithmInfo(0x99, &plain, nullptr), kCipherUnknownAlg);
    EXPECT_EQ(library.getAlgorithmInfo(0xF0, nullptr, nullptr), kCipherInvalidBuffer);
}

TEST(CipherLibrary, InitAcceptsTheModesEachCipherHas) {
    for (const auto& info : listed()) {
        for (const uint32_t mode : kModes) {
            CipherCrtLib library;
            // GoogleTest allows one stderr capture at a time, so each one is fetched before the
            // next begins.
            testing::internal::CaptureStderr();
            const int32_t code = library.init(info.containerId, mode);
            const std::string log = testing::internal::GetCapturedStderr();
            // The no-encryption row takes any mode. The other ciphers refuse only XTS among these
            // three, and only when their blocks are not 16 bytes.
            const bool expected = info.containerId == 0xFE || mode != kSectorModeXts || info.blockBytes == 16;
            EXPECT_EQ(code, expected ? kCipherSuccess : kCipherUnsupportedMode) << info.containerId << " " << mode;
            // A fresh library reports mode 0 and still does so after a refused init.
            EXPECT_EQ(library.mode(), expected ? mode : 0u);
            // A refusal writes to stderr and a success stays silent.
            EXPECT_EQ(log.empty(), expected);
        }
    }
    CipherCrtLib library;
    // Even a mode value the other ciphers would not know is accepted and stored for the
    // no-encryption row.
    EXPECT_EQ(library.init(0xFE, 0x1234), kCipherSuccess);
    testing::internal::CaptureStderr();
    EXPECT_EQ(library.init(0xF0, 0xBC000003), kCipherUnsupportedMode);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported mode 0xbc000003"), std::string::npos);
    EXPECT_EQ(library.mode(), 0x1234u);  // a refused init keeps the earlier mode
    testing::internal::CaptureStderr();
    EXPECT_EQ(library.init(0x99, kSectorModeXts), kCipherUnknownAlg);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error 3 in lookulAlgID 0x99"), std::string::npos);
}

// Every cipher in every mode it has: 1 and 9 sectors (the last one short),
// in place and out of place, and ciphertext that differs from the plaintext.
TEST(CipherLibrary, EveryCipherRoundTripsInEveryMode) {
    std::mt19937 rng(14);
    const Bytes table = randomBytesFor(rng, 512);
    for (const auto& info : listed()) {
        // The no-encryption row would fail the check that the ciphertext differs from the
        // plaintext.
        if (info.containerId == kPlainContainerId) continue;
        for (const uint32_t mode : kModes) {
            PreparedCipher cipher(info.containerId, mode, randomBytesFor(rng, 64), table);
            // Skips XTS for ciphers with 8-byte blocks. No context was prepared for them, so the
            // rest could not run.
            if (cipher.initCode == kCipherUnsupportedMode) continue;
            ASSERT_EQ(cipher.prepareCode, kCipherSuccess) << info.containerId << " " << mode;
            // The longer run is eight full sectors and four blocks: 4160 bytes with 16-byte
            // blocks, 4128 with 8-byte ones.
            for (const size_t length : {size_t(512), size_t(8 * 512 + 4 * info.blockBytes)}) {
                SCOPED_TRACE(testing::Message() << info.containerId << " mode " << mode << " length " << length);
                const uint64_t sector = rng();
                const Bytes plain = randomBytesFor(rng, length);
                const Bytes sealed = cipher.run(sector, plain, true);
                EXPECT_NE(sealed, plain);
                EXPECT_EQ(cipher.run(sector, sealed, false), plain);
                Bytes inPlace = plain;
                ASSERT_EQ(cipher_encrypt_sectors(&cipher.library, cipher.context, sector, inPlace.data(),
                                                 inPlace.data(), length, mode),
                          kCipherSuccess);
                // The in-place run must give the same bytes as the run between separate buffers,
                // not merely decrypt correctly.
                EXPECT_EQ(inPlace, sealed);
                ASSERT_EQ(cipher_decrypt_sectors(&cipher.library, cipher.context, sector, inPlace.data(),
                                                 inPlace.data(), length, mode),
                          kCipherSuccess);
                EXPECT_EQ(inPlace, plain);
            }
        }
    }
}

TEST(CipherLibrary, CryptSectorsMatchesAPreparedKey) {
    std::mt19937 rng(99);
    const Bytes key = randomBytesFor(rng, 64);
    const Bytes table = randomBytesFor(rng, 512);
    const Bytes plain = randomBytesFor(rng, 2048);
    for (const uint32_t mode : kModes) {
        PreparedCipher prepared(0xE6, mode, key, table);
        ASSERT_EQ(prepared.prepareCode, kCipherSuccess);
        Bytes data = plain;
        // The second argument chooses the direction, 1 to encrypt and 0 to decrypt, and the data
        // is changed in place. The prepared context on the same library object must still work
        // afterwards, as the next line uses it.
        prepared.library.cryptSectors(77, 1, key.data(), key.size(), table.data(), data.data(), data.size());
        EXPECT_EQ(data, prepared.run(77, plain, true)) << mode;
        prepared.library.cryptSectors(77, 0, key.data(), key.size(), table.data(), data.data(), data.size());
        EXPECT_EQ(data, plain);
    }
}

TEST(CipherLibrary, PlaintextRowPassesDataUnchanged) {
    std::mt19937 rng(254);
    // 100 is a multiple of neither 8 nor 16, so this row has no block length rule.
    const Bytes data = randomBytesFor(rng, 100);
    for (const uint32_t mode : kModes) {
        CipherCrtLib library;
        ASSERT_EQ(library.init(0xFE, mode), kCipherSuccess);
        Bytes out(100, 0);
        // No key was prepared, and a null context is accepted for this row only; a real cipher
        // answers kCipherNotInitialized.
        EXPECT_EQ(cipher_encrypt_sectors(&library, nullptr, 3, data.data(), out.data(), 100, mode), kCipherSuccess);
        EXPECT_EQ(out, data);
        Bytes same = data;
        EXPECT_EQ(cipher_decrypt_sectors(&library, nullptr, 3, same.data(), same.data(), 100, mode), kCipherSuccess);
        EXPECT_EQ(same, data);
        // Key and table may be null as well, since nothing is enciphered.
        library.cryptSectors(1, 1, nullptr, 0, nullptr, same.data(), same.size());
        EXPECT_EQ(same, data);
    }
}

TEST(CipherLibrary, SectorFunctionRefusals) {
    std::mt19937 rng(24);
    const Bytes key = randomBytesFor(rng, 64);
    PreparedCipher cipher(0xF0, kSectorModeXts, key, Bytes(512, 0));
    Bytes data(64, 1);
    auto enc = [&](CipherKeyContext* ctx, size_t length, uint32_t mode) {
        return cipher_encrypt_sectors(&cipher.library, ctx, 0, data.data(), data.data(), length, mode);
    };
    EXPECT_EQ(enc(cipher.context, 0, kSectorModeXts), kCipherInvalidArgument);
    // 24 bytes are one and a half AES blocks.
    EXPECT_EQ(enc(cipher.context, 24, kSectorModeXts), kCipherInvalidArgument);
    EXPECT_EQ(enc(nullptr, 32, kSectorModeXts), kCipherNotInitialized);
    EXPECT_EQ(enc(cipher.context, 32, 0x1234), kCipherInvalidArgument);
    // The two directions report an unknown mode differently: encryption answers
    // kCipherInvalidArgument, decryption kCipherUnsupportedMode. A caller must not expect one code
    // from both.
    EXPECT_EQ(cipher_decrypt_sectors(&cipher.library, cipher.context, 0, data.data(), data.data(), 32, 0x1234),
              kCipherUnsupportedMode);
    // The context of an XTS key holds no LRW tables, so it cannot serve LRW.
    EXPECT_EQ(enc(cipher.context, 32, kSectorModeLrw), kCipherInvalidArgument);
    EXPECT_EQ(cipher.context->lrwTable, nullptr);
}

TEST(CipherLibrary, CryptSectorsRaisesItsCodes) {
    const Bytes key(64, 7);
    Bytes data(48, 0);
    auto codeOf = [&](uint32_t containerId, uint32_t mode, size_t keyLength, size_t length) {
        // A new library for each case keeps one case's mode from reaching the next.
        CipherCrtLib library;
        library.init(containerId, mode);
        try {
            library.cryptSectors(0, 1, key.data(), keyLength, nullptr, data.data(), length);
        } catch (const CipherException& e) {
            return e.code();
        }
        return int32_t(kCipherSuccess);
    };
    // For this cipher 32 bytes are too few in XTS and 63 too few in LRW, while CBC refuses 31 and
    // accepts 32. The table is null in all these calls, and the CBC one succeeds regardless.
    EXPECT_EQ(codeOf(0xF0, kSectorModeXts, 32, 48), kCipherInvalidKey);
    EXPECT_EQ(codeOf(0xF0, kSectorModeLrw, 63, 48), kCipherInvalidKey);
    EXPECT_EQ(codeOf(0xF0, kSectorModeCbc, 31, 48), kCipherInvalidKey);
    EXPECT_EQ(codeOf(0xF0, kSectorModeCbc, 32, 48), kCipherSuccess);
    // The key is long enough here, so the length decides. cryptSectors reports 24 bytes as
    // kCipherInvalidBuffer, whereas cipher_encrypt_sectors answers kCipherInvalidArgument.
    EXPECT_EQ(codeOf(0xF0, kSectorModeXts, 64, 24), kCipherInvalidBuffer);
    EXPECT_EQ(codeOf(0xF0, kSectorModeXts, 64, 0), kCipherInvalidArgument);
    // Without init there is no cipher to use, so even a single block throws.
    CipherCrtLib unconfigured;
    EXPECT_THROW(unconfigured.encryptBlock(data.data(), data.data(), nullptr), CipherException);
}

TEST(CipherLibrary, KeyContextLifecycle) {
    std::mt19937 rng(1);
    const Bytes key = randomBytesFor(rng, 64);
    const Bytes table = randomBytesFor(rng, 512);
    CipherCrtLib library;
    CipherKeyContext* context = nullptr;
    // A key cannot be prepared before init has chosen the cipher and mode.
    EXPECT_EQ(library.prepareKey(key.data(), 64, table.data(), &context), kCipherNotInitialized);
    EXPECT_EQ(context, nullptr);
    ASSERT_EQ(library.init(0xF0, kSectorModeLrw), kCipherSuccess);
    EXPECT_EQ(library.prepareKey(nullptr, 64, table.data(), &context), kCipherInvalidArgument);
    EXPECT_EQ(library.prepareKey(key.data(), 31, table.data(), &context), kCipherInvalidArgument);
    // Unlike cryptSectors in the CBC case above, prepareKey insists on a table.
    EXPECT_EQ(library.prepareKey(key.data(), 64, nullptr, &context), kCipherInvalidArgument);
    EXPECT_EQ(context, nullptr);
    ASSERT_EQ(library.prepareKey(key.data(), 64, table.data(), &context), kCipherSuccess);
    EXPECT_EQ(context->refCount, 1);
    EXPECT_NE(context->lrwTable, nullptr);
    // LRW uses its multiplication tables instead of a second cipher, so no tweak cipher is
    // created.
    EXPECT_EQ(context->tweakCipher, nullptr);
    EXPECT_EQ(std::memcmp(context->sectorTable, table.data(), 512), 0);
    // Stands in for a second holder of the context. The first release then only lowers the count
    // and the context stays readable; the second drops the last reference, after which it must not
    // be read.
    context->refCount = 2;
    EXPECT_EQ(library.releaseKey(context), kCipherSuccess);
    EXPECT_EQ(context->refCount, 1);
    EXPECT_NE(context->dataCipher, nullptr);
    EXPECT_EQ(library.releaseKey(context), kCipherSuccess);
    EXPECT_EQ(library.releaseKey(nullptr), kCipherNotInitialized);
    cSymAlg* none = nullptr;
    EXPECT_EQ(library.releaseCipher(none), kCipherInternalError);
    // The no-encryption row has no block size to key a context with; the
    // refused preparation leaves nothing behind (the leak checker sees it).
    ASSERT_EQ(library.init(0xFE, kSectorModeXts), kCipherSuccess);
    // Cleared so that the check below shows whether the refused call wrote a pointer.
    context = nullptr;
    EXPECT_EQ(library.prepareKey(key.data(), 64, table.data(), &context), kCipherInvalidKey);
    EXPECT_EQ(context, nullptr);
}

// The tweak key comes from bytes 32 on, zero-padded when the material ends
// early: a 48-byte material keys the tweak cipher with bytes 32-47 and zeros.
TEST(CipherLibrary, TweakKeyIsAZeroPaddedCopy) {
    std::mt19937 rng(448);
    const Bytes material = randomBytesFor(rng, 48);
    CipherCrtLib library;
    ASSERT_EQ(library.init(0xF0, kSectorModeXts), kCipherSuccess);
    CipherKeyContext* context = nullptr;
    // The table is a temporary that ends with this statement, so the pointer passed here is no
    // longer valid during the encryption below.
    ASSERT_EQ(library.prepareKey(material.data(), material.size(), Bytes(512, 0).data(), &context), kCipherSuccess);
    Bytes padded(material);
    // OpenSSL needs all 64 bytes of an XTS-AES-256 key, so the padding is written out: bytes 0 to
    // 31 key the data, 32 to 47 begin the tweak key, and 48 to 63 are zero.
    padded.resize(64, 0);
    const Bytes plain = randomBytesFor(rng, 512);
    Bytes out(512);
    ASSERT_EQ(cipher_encrypt_sectors(&library, context, 9, plain.data(), out.data(), 512, kSectorModeXts),
              kCipherSuccess);
    EXPECT_EQ(out, opensslXts(padded, 9, plain, true));
    library.releaseKey(context);
}

}  // namespace
