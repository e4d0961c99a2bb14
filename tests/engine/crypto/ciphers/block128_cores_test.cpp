/*
 * Checks the block transforms of six ciphers. Fixed test vectors anchor the single-block code,
 * random keys compare all but RC6 with OpenSSL or libgcrypt, and many-block code is held against
 * one of those libraries or against single blocks processed one at a time. Helper functions list
 * code paths this processor can run and the tests loop over them, so what gets exercised depends
 * on the machine. A key has to be set up first, since the later calls work from its schedule.
 * Random input comes from fixed seeds and repeats from run to run.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/ciphers/block128/aes_cbc_ni.h"
#include "engine/crypto/ciphers/block128/aes_core.h"
#include "engine/crypto/ciphers/block128/aria_core.h"
#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/ciphers/block128/rc6_core.h"
#include "engine/crypto/ciphers/block128/serpent_core.h"
#include "engine/crypto/ciphers/block128/twofish_core.h"
#include "tests/engine/crypto/ciphers/cipher_oracles.h"

namespace {

// Key, plaintext and ciphertext as hex text. In the AES and ARIA tests the length of the key text
// also fixes the key size: 32 characters are 128 bits.
struct Kat128 {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Runs every AES path the machine has over the same blocks.
Bytes aesEncrypt(const aes_key& k, const Bytes& in, bool hardware) {
    Bytes out(in.size());
    // The round count is read back from the schedule and handed over separately, because the path
    // functions take it as an argument.
    const int rounds = aes_rounds(&k.enc);
    if (hardware)
        aes_ni_encrypt_blocks(&k.enc, rounds, in.data(), out.data(), in.size() / 16);
    else
        aes_portable_encrypt_blocks(&k.enc, rounds, in.data(), out.data(), in.size() / 16);
    return out;
}

Bytes aesDecrypt(const aes_key& k, const Bytes& in, bool hardware) {
    Bytes out(in.size());
    // Decryption has a schedule of its own in k.dec, so the enc half must not be passed here.
    const int rounds = aes_rounds(&k.dec);
    if (hardware)
        aes_ni_decrypt_blocks(&k.dec, rounds, in.data(), out.data(), in.size() / 16);
    else
        aes_portable_decrypt_blocks(&k.dec, rounds, in.data(), out.data(), in.size() / 16);
    return out;
}

std::vector<bool> aesPaths() {
    // The table code, false, is always listed; true joins it when the processor has the AES
    // instructions, as running them elsewhere would fault.
    std::vector<bool> paths{false};
    if (aes_hw_available()) paths.push_back(true);
    return paths;
}

TEST(AesCore, Fips197KnownAnswersOnEveryPath) {
    const Kat128 kats[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Kat128& kat : kats) {
        const Bytes key = hexBytes(kat.key);
        // The key length may be given in bytes or in bits, so 16 and 128 must set up the same key.
        for (int length : {int(key.size()), int(key.size() * 8)}) {
            aes_key k{};
            ASSERT_EQ(aes_set_key(key.data(), &k, length), 1);
            for (bool hw : aesPaths()) {
                SCOPED_TRACE(std::string(kat.key) + (hw ? " aes-ni" : " tables"));
                EXPECT_EQ(toHex(aesEncrypt(k, hexBytes(kat.plain), hw)), kat.cipher);
                EXPECT_EQ(toHex(aesDecrypt(k, hexBytes(kat.cipher), hw)), kat.plain);
            }
            uint8_t block[16];
            std::memcpy(block, hexBytes(kat.plain).data(), 16);
            ASSERT_EQ(aes_encrypt_block(block, block, &k.enc), 0);  // in place
            EXPECT_EQ(toHex(block, 16), kat.cipher);
            ASSERT_EQ(aes_decrypt_block(block, block, &k.dec), 0);
            EXPECT_EQ(toHex(block, 16), kat.plain);
        }
    }
}

TEST(AesCore, RefusesOtherKeyLengthsAndBadRoundBytes) {
    const uint8_t key[64] = {};
    aes_key k{};
    // Refused lengths return 0. 20 bytes lies between two valid sizes, 127 is one bit short of
    // 128, and 64 and 512 name the same oversized key in bytes and in bits.
    for (int length : {0, 20, 64, 100, 127, 512}) EXPECT_EQ(aes_set_key(key, &k, length), 0) << length;
    uint8_t block[16] = {};
    // A round byte that belongs to no valid schedule must make both calls return 1. It is planted
    // in k.enc, which is why decryption is given that half too.
    k.enc.info[0] = 150;
    EXPECT_EQ(aes_encrypt_block(block, block, &k.enc), 1);
    EXPECT_EQ(aes_decrypt_block(block, block, &k.enc), 1);
}

TEST(AesCore, MatchesOpenSslOverRandomKeysAndBatchSizes) {
    std::mt19937 rng(1197);
    const char* names[] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
    for (int round = 0; round < 30; ++round) {
        // Rounds cycle through 16, 24 and 32-byte keys, and sizeIndex picks the OpenSSL cipher
        // name of the same size.
        const int sizeIndex = round % 3;
        const Bytes key = randomBytesFor(rng, size_t(16 + 8 * sizeIndex));
        // Draws 1 to 19 blocks: 5 stays below one batch, 19 is two batches and three left over.
        const size_t blocks = size_t(1 + rng() % 19);  // crosses the eight-block batches
        const Bytes plain = randomBytesFor(rng, 16 * blocks);
        const Bytes expected = opensslCrypt(names[sizeIndex], key, {}, plain, true);
        aes_key k{};
        ASSERT_EQ(aes_set_key(key.data(), &k, int(key.size())), 1);
        for (bool hw : aesPaths()) {
            EXPECT_EQ(aesEncrypt(k, plain, hw), expected);
            EXPECT_EQ(aesDecrypt(k, expected, hw), plain);
        }
        Bytes out(plain.size());
        // The general entry points come after the separate paths; unlike those they return a
        // status, and decryption here overwrites its own input.
        ASSERT_EQ(aes_encrypt_blocks(&k.enc, plain.data(), out.data(), blocks), 0);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(aes_decrypt_blocks(&k.dec, out.data(), out.data(), blocks), 0);
        EXPECT_EQ(out, plain);
    }
}

// The CBC implementations this processor can run: tables, AES-NI in the SSE
// and in the AVX encoding.
struct CbcCode {
    const char* name;
    // Arguments are the key half, round count, IV, input, output and number of blocks. The shared
    // signature lets one loop call any path.
    void (*encrypt)(const aes_key_half*, int, const uint8_t*, const uint8_t*, uint8_t*, size_t);
    void (*decrypt)(const aes_key_half*, int, const uint8_t*, const uint8_t*, uint8_t*, size_t);
};

std::vector<CbcCode> cbcCodes() {
    std::vector<CbcCode> codes{{"tables", aes_portable_cbc_encrypt, aes_portable_cbc_decrypt}};
    if (aes_hw_available()) codes.push_back({"aes-ni", aes_ni_cbc_encrypt, aes_ni_cbc_decrypt});
    // The AVX encoding needs both features: AES instructions alone do not make it runnable.
    if (aes_hw_available() && cpuHasAvx())
        codes.push_back({"aes-ni avx", aes_ni_avx_cbc_encrypt, aes_ni_avx_cbc_decrypt});
    return codes;
}

TEST(AesCore, CbcMatchesOpenSslOnEveryPathInAndOutOfPlace) {
    std::mt19937 rng(5512);
    const char* names[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
    for (int round = 0; round < 36; ++round) {
        const int sizeIndex = round % 3;
        const Bytes key = randomBytesFor(rng, size_t(16 + 8 * sizeIndex));
        const Bytes iv = randomBytesFor(rng, 16);
        // The first three rounds use 32 blocks, one round for each key size, and the rest draw 1
        // to 27.
        const size_t blocks = size_t(round < 3 ? 32 : 1 + rng() % 27);  // crosses the eight-block batches
        const Bytes plain = randomBytesFor(rng, 16 * blocks);
        const Bytes expected = opensslCrypt(names[sizeIndex], key, iv, plain, true);
        aes_key k{};
        ASSERT_EQ(aes_set_key(key.data(), &k, int(key.size())), 1);
        const int rounds = aes_rounds(&k.enc);
        for (const CbcCode& code : cbcCodes()) {
            SCOPED_TRACE(std::string(names[sizeIndex]) + " " + code.name + " " + std::to_string(blocks));
            Bytes out(plain.size());
            // The IV is passed as const and stays as it was, so each call below can start the
            // chain from the same bytes.
            code.encrypt(&k.enc, rounds, iv.data(), plain.data(), out.data(), blocks);
            EXPECT_EQ(out, expected);
            // In place is the delicate direction for CBC decryption: each ciphertext block is
            // needed to unmask the next plaintext block, so the code has to save it before writing
            // over it.
            code.decrypt(&k.dec, rounds, iv.data(), out.data(), out.data(), blocks);
            EXPECT_EQ(out, plain);
            Bytes inPlace = plain;
            code.encrypt(&k.enc, rounds, iv.data(), inPlace.data(), inPlace.data(), blocks);
            EXPECT_EQ(inPlace, expected);
            Bytes decrypted(plain.size());
            code.decrypt(&k.dec, rounds, iv.data(), expected.data(), decrypted.data(), blocks);
            EXPECT_EQ(decrypted, plain);
        }
        Bytes out(plain.size());
        ASSERT_EQ(aes_cbc_encrypt(&k.enc, iv.data(), plain.data(), out.data(), blocks), 0);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(aes_cbc_decrypt(&k.dec, iv.data(), out.data(), out.data(), blocks), 0);
        EXPECT_EQ(out, plain);
    }
    // A zeroed key was never set up and has no valid round byte, so both calls return 1.
    aes_key bad{};
    uint8_t block[16] = {};
    EXPECT_EQ(aes_cbc_encrypt(&bad.enc, block, block, block, 1), 1);
    EXPECT_EQ(aes_cbc_decrypt(&bad.dec, block, block, block, 1), 1);
}

TEST(SerpentCore, KnownAnswersAndLibgcrypt) {
    const Kat128 kats[] = {
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "000102030405060708090a0b0c0d0e0f",
         "de269ff833e432b85b2e88d2701ce75c"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "49672ba898d98df95019180445491089"},
    };
    for (const Kat128& kat : kats) {
        serpent_key k{};
        // Takes no length, as the key is 32 bytes. Success is 1 here, while the Camellia and ARIA
        // setups return 0.
        ASSERT_EQ(serpent_set_key(hexBytes(kat.key).data(), &k), 1);
        uint8_t block[16];
        std::memcpy(block, hexBytes(kat.plain).data(), 16);
        serpent_encrypt_block(block, block, &k);
        EXPECT_EQ(toHex(block, 16), kat.cipher);
        serpent_decrypt_block(block, block, &k);
        EXPECT_EQ(toHex(block, 16), kat.plain);
    }
    std::mt19937 rng(2);
    for (int round = 0; round < 20; ++round) {
        // Random input checks encryption alone; decryption is covered by the vectors above and by
        // the many-block test.
        const Bytes key = randomBytesFor(rng, 32), plain = randomBytesFor(rng, 16);
        serpent_key k{};
        serpent_set_key(key.data(), &k);
        Bytes out(16);
        serpent_encrypt_block(plain.data(), out.data(), &k);
        EXPECT_EQ(out, gcryptEcb(GCRY_CIPHER_SERPENT256, key, plain, true));
    }
}

TEST(TwofishCore, KnownAnswersAndLibgcrypt) {
    const Kat128 kats[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "57ff739d4dc92c1bd7fc01700cc8216f"},
        {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", "00000000000000000000000000000000",
         "37527be0052334b89f0cfccae87cfa20"},
    };
    for (const Kat128& kat : kats) {
        twofish_key k{};
        ASSERT_EQ(twofish_set_key(hexBytes(kat.key).data(), &k), 1);
        // This core transforms a single buffer, so there is no separate output and the loop keeps
        // one block for both directions.
        Bytes block = hexBytes(kat.plain);
        twofish_encrypt_block(block.data(), &k);
        EXPECT_EQ(toHex(block), kat.cipher);
        twofish_decrypt_block(block.data(), &k);
        EXPECT_EQ(toHex(block), kat.plain);
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        const Bytes key = randomBytesFor(rng, 32), plain = randomBytesFor(rng, 16);
        twofish_key k{};
        twofish_set_key(key.data(), &k);
        Bytes block = plain;
        twofish_encrypt_block(block.data(), &k);
        EXPECT_EQ(block, gcryptEcb(GCRY_CIPHER_TWOFISH, key, plain, true));
    }
}

// A key of 16, 24 or 32 random bytes zero-filled to the 32 the cores take.
Bytes multiBlockKey(std::mt19937& rng, size_t bytes) {
    Bytes key = randomBytesFor(rng, bytes);
    key.resize(32, 0);
    return key;
}

// What a multi-block call must give: the single-block transform on every
// block, XORed with the block's tweak around it when there are tweaks.
template <class OneBlock>
Bytes blockByBlock(const Bytes& in, const Bytes* tweaks, OneBlock one) {
    Bytes out(in.size());
    // The input has to be a whole number of 16-byte blocks, as the inner loops read 16 bytes at
    // each step.
    for (size_t i = 0; i < in.size(); i += 16) {
        uint8_t block[16];
        // One 16-byte tweak belongs to each block and is applied twice, before and after the
        // transform: out = E(in ^ t) ^ t, the form XTS uses. A null tweaks pointer XORs with 0 and
        // leaves plain ECB.
        for (size_t j = 0; j < 16; ++j) block[j] = in[i + j] ^ (tweaks ? (*tweaks)[i + j] : 0);
        one(block);
        for (size_t j = 0; j < 16; ++j) out[i + j] = block[j] ^ (tweaks ? (*tweaks)[i + j] : 0);
    }
    return out;
}

// Runs a multi-block transform over every block count from 1 to 40, and 50
// and 63 (two 16-block groups side by side with a third left over, and then
// every narrower group), with random keys of each length, with and without
// tweaks, in and out of place, against the single-block core; 32-byte keys
// also against libgcrypt's ECB.
template <class Key, class SetKey, class One, class Many>
void checkMultiBlock(int gcryptAlgo, SetKey setKey, One one, Many many) {
    // Seeds from the algorithm number, so each cipher has its own repeatable stream. The braces
    // matter: with round brackets this line would declare a function.
    std::mt19937 rng{uint32_t(gcryptAlgo)};
    std::vector<size_t> counts;
    for (size_t blocks = 1; blocks <= 40; ++blocks) counts.push_back(blocks);
    counts.insert(counts.end(), {50, 63});
    for (const size_t blocks : counts) {
        // Key size follows the block count: 3 blocks get 16 bytes, 4 get 24 and 5 get 32. Of the
        // two long runs, 50 gives a 32-byte key and is compared with libgcrypt too, while 63 gives
        // 16 bytes.
        const size_t keyBytes = 16 + 8 * (blocks % 3);
        SCOPED_TRACE(std::to_string(blocks) + " blocks, key of " + std::to_string(keyBytes) + " bytes");
        const Bytes key = multiBlockKey(rng, keyBytes);
        Key k{};
        setKey(key.data(), &k);
        const Bytes plain = randomBytesFor(rng, 16 * blocks), tweaks = randomBytesFor(rng, 16 * blocks);
        // The same random bytes are the input in both directions, since a block cipher can decrypt
        // any 16 bytes. Expected output comes from single blocks, so a mistake shared with the
        // many-block code would show in the libgcrypt comparison instead.
        for (const bool encrypt : {true, false}) {
            auto single = [&](uint8_t* block) { one(&k, block, encrypt); };
            const Bytes expected = blockByBlock(plain, nullptr, single);
            const Bytes expectedTweaked = blockByBlock(plain, &tweaks, single);
            if (keyBytes == 32) {
                EXPECT_EQ(expected, gcryptEcb(gcryptAlgo, key, plain, encrypt));
            }
            Bytes out(plain.size());
            // A null tweaks argument asks for plain ECB, written to a separate buffer; the next
            // call has tweaks and overwrites its input.
            many(&k, plain.data(), out.data(), blocks, nullptr, encrypt);
            EXPECT_EQ(out, expected) << (encrypt ? "encrypt" : "decrypt");
            Bytes inPlace = plain;
            many(&k, inPlace.data(), inPlace.data(), blocks, tweaks.data(), encrypt);
            EXPECT_EQ(inPlace, expectedTweaked) << (encrypt ? "encrypt" : "decrypt") << " with tweaks";
        }
    }
}

TEST(SerpentCore, EveryLaneWidthAgreesWithSingleBlocks) {
    for (const SerpentLanes lanes :
         {SerpentLanes::kOne, SerpentLanes::kFour, SerpentLanes::kEightAvx2, SerpentLanes::kSixteenAvx512}) {
        // Calling a width the processor lacks would stop the run on an illegal instruction. The
        // skipped width is printed, because the test still passes without it.
        if (!serpent_lanes_available(lanes)) {
            std::printf("Serpent lanes %d not on this processor\n", int(lanes));
            continue;
        }
        SCOPED_TRACE("lanes " + std::to_string(int(lanes)));
        // Adapts the core to checkMultiBlock: the first lambda folds both directions into one call
        // on a single buffer, the second fixes the lane width, which the template knows nothing
        // about.
        checkMultiBlock<serpent_key>(
            GCRY_CIPHER_SERPENT256, serpent_set_key,
            [](const serpent_key* k, uint8_t* block, bool encrypt) {
                encrypt ? serpent_encrypt_block(block, block, k) : serpent_decrypt_block(block, block, k);
            },
            [lanes](const serpent_key* k, const uint8_t* in, uint8_t* out, size_t blocks, const uint8_t* tweaks,
                    bool encrypt) { serpent_crypt_blocks(lanes, k, in, out, blocks, tweaks, encrypt); });
    }
}

TEST(TwofishCore, SeveralBlocksAtOnceAgreeWithSingleBlocks) {
    // twofish_crypt_blocks already has the argument order the template calls, so it goes in
    // without a wrapper.
    checkMultiBlock<twofish_key>(
        GCRY_CIPHER_TWOFISH, twofish_set_key,
        [](const twofish_key* k, uint8_t* block, bool encrypt) {
            encrypt ? twofish_encrypt_block(block, k) : twofish_decrypt_block(block, k);
        },
        twofish_crypt_blocks);
}

TEST(CamelliaCore, StoredScheduleAnswersAndRfc3713Form) {
    // One key has two expected ciphertexts, one for each way of setting up the schedule; the two
    // forms disagree, so data from one cannot be read with the other.
    struct Case {
        const char* key;
        const char* stored;
        const char* rfc;
    } cases[] = {
        {"0123456789abcdeffedcba9876543210", "762aac7d704ef7c1692fabe69c076a66", "67673138549669730857065648eabe43"},
        {"0123456789abcdeffedcba98765432100011223344556677", "d9db25e52769e4833e16eeae3e2f7531",
         "b4993401b3e996f84ee5cee7d79b09b9"},
        {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff", "eb11dd37e99aec7ab52549f3b4593ac0",
         "9acc237dff16d76c20ef7c919e3a7509"},
    };
    const Bytes plain = hexBytes("0123456789abcdeffedcba9876543210");
    for (const Case& c : cases) {
        const Bytes key = hexBytes(c.key);
        const int bits = int(key.size() * 8);
        for (bool rfc : {false, true}) {
            camellia_key* k = nullptr;
            // Sizes are in bits here: a 24-byte key passes 192.
            ASSERT_EQ(rfc ? camellia_set_key_rfc3713(&k, key.data(), bits) : camellia_set_key(&k, key.data(), bits), 0);
            uint8_t block[16];
            // Output comes before input in the Camellia block calls, the reverse of Serpent and
            // ARIA.
            camellia_encrypt_block(k, block, plain.data());
            EXPECT_EQ(toHex(block, 16), rfc ? c.rfc : c.stored);
            camellia_decrypt_block(k, block, block);
            EXPECT_EQ(toHex(block, 16), toHex(plain));
            // Release takes the address of the pointer and sets it to null, which leaves no stale
            // handle for a later call.
            EXPECT_EQ(camellia_release(&k), 0);
            EXPECT_EQ(k, nullptr);
        }
    }
    camellia_key* k = nullptr;
    // 160 bits is no Camellia size: the result is 1, and k stays null so there is nothing to
    // release. A null handle gives 2 in both setup and release.
    EXPECT_EQ(camellia_set_key(&k, plain.data(), 160), 1);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(camellia_set_key(nullptr, plain.data(), 128), 2);
    EXPECT_EQ(camellia_release(nullptr), 2);
}

TEST(CamelliaCore, Rfc3713FormMatchesOpenSsl) {
    std::mt19937 rng(4);
    const char* names[] = {"CAMELLIA-128-ECB", "CAMELLIA-192-ECB", "CAMELLIA-256-ECB"};
    for (int round = 0; round < 15; ++round) {
        const int sizeIndex = round % 3;
        const Bytes key = randomBytesFor(rng, size_t(16 + 8 * sizeIndex)), plain = randomBytesFor(rng, 16);
        camellia_key* k = nullptr;
        // OpenSSL implements the RFC 3713 schedule, so just that form can be compared with it. The
        // stored form rests on the fixed answers above.
        ASSERT_EQ(camellia_set_key_rfc3713(&k, key.data(), int(key.size() * 8)), 0);
        Bytes out(16);
        camellia_encrypt_block(k, out.data(), plain.data());
        EXPECT_EQ(out, opensslCrypt(names[sizeIndex], key, {}, plain, true));
        camellia_release(&k);
    }
}

using CamelliaPath = void (*)(const camellia_key*, const uint8_t*, const uint8_t*, uint8_t*, size_t, bool);
struct NamedCamelliaPath {
    const char* name;
    // Takes key, tweaks, input, output, block count and a last flag that is true for decryption.
    // The Serpent and Twofish bulk calls use the opposite sense, true for encryption.
    CamelliaPath path;
};

// Every Camellia many-block path this processor can run.
std::vector<NamedCamelliaPath> camelliaPaths() {
    std::vector<NamedCamelliaPath> paths = {{"portable", camellia_portable_crypt_blocks},
                                            {"dispatched", camellia_crypt_blocks}};
    // Pairs each wide path with its processor check, so that an entry joins the list when its
    // check has passed.
    const struct {
        NamedCamelliaPath named;
        bool available;
    } wide[] = {{{"GFNI", camellia_gfni_crypt_blocks}, camellia_gfni_available()},
                {{"VAES", camellia_vaes_crypt_blocks}, camellia_vaes_available()},
                {{"AVX2", camellia_avx2_crypt_blocks}, camellia_avx2_available()},
                {{"AES-NI", camellia_aesni_crypt_blocks}, camellia_aesni_available()}};
    for (const auto& w : wide) {
        if (w.available)
            paths.push_back(w.named);
        else
            std::printf("Camellia %s path not on this processor\n", w.named.name);
    }
    return paths;
}

// The many-block paths (8- and 4-way tables; 32-block GFNI, VAES and AVX2 and 16-block AES-NI with
// AES-NI S-boxes, their padded short batches and tails) against the single-block core, with and without
// tweaks, out of place and in place, for both schedule forms and key sizes.
TEST(CamelliaCore, BulkPathsAgreeWithSingleBlocks) {
    const std::vector<NamedCamelliaPath> paths = camelliaPaths();
    std::mt19937 rng(3713);
    for (const int bits : {128, 192, 256}) {
        for (const bool rfc : {false, true}) {
            const Bytes key = randomBytesFor(rng, size_t(bits / 8));
            camellia_key* k = nullptr;
            ASSERT_EQ(rfc ? camellia_set_key_rfc3713(&k, key.data(), bits) : camellia_set_key(&k, key.data(), bits), 0);
            // Going up to 70 blocks passes two batches of 32 and leaves 6 over, so whole batches,
            // padded ones and tails of many lengths all occur.
            for (size_t blocks = 1; blocks <= 70; ++blocks) {
                const Bytes in = randomBytesFor(rng, 16 * blocks), tweaks = randomBytesFor(rng, 16 * blocks);
                for (const bool decrypt : {false, true}) {
                    // Expected results are worked out once per direction from the single-block
                    // core and shared by the paths below.
                    Bytes plainEcb(in.size()), tweaked(in.size());
                    for (size_t i = 0; i < in.size(); i += 16) {
                        uint8_t x[16];
                        for (int j = 0; j < 16; ++j) x[j] = in[i + j] ^ tweaks[i + j];
                        (decrypt ? camellia_decrypt_block : camellia_encrypt_block)(k, &plainEcb[i], &in[i]);
                        (decrypt ? camellia_decrypt_block : camellia_encrypt_block)(k, x, x);
                        for (int j = 0; j < 16; ++j) tweaked[i + j] = x[j] ^ tweaks[i + j];
                    }
                    for (const NamedCamelliaPath& p : paths) {
                        SCOPED_TRACE(testing::Message() << p.name << " " << bits << (rfc ? " rfc " : " stored ")
                                                        << blocks << (decrypt ? " decrypt" : " encrypt"));
                        Bytes out(in.size());
                        p.path(k, nullptr, in.data(), out.data(), blocks, decrypt);
                        ASSERT_EQ(out, plainEcb);
                        p.path(k, tweaks.data(), in.data(), out.data(), blocks, decrypt);
                        ASSERT_EQ(out, tweaked);
                        Bytes inPlace = in;
                        p.path(k, tweaks.data(), inPlace.data(), inPlace.data(), blocks, decrypt);
                        ASSERT_EQ(inPlace, tweaked);
                    }
                }
            }
            camellia_release(&k);
        }
    }
}

// Each path straight against OpenSSL's ECB (the RFC 3713 form), at the batch
// edges: a short batch run narrower, padded ones, whole ones and tails.
TEST(CamelliaCore, BulkPathsMatchOpenSsl) {
    const char* names[] = {"CAMELLIA-128-ECB", "CAMELLIA-192-ECB", "CAMELLIA-256-ECB"};
    std::mt19937 rng(3714);
    for (const NamedCamelliaPath& p : camelliaPaths()) {
        for (const size_t blocks : {9, 10, 16, 19, 20, 31, 32, 33, 48, 63, 64, 65, 97}) {
            // Ties the key size to the count: 9 blocks use 128 bits, 10 use 192 and 20 use 256.
            const int sizeIndex = int(blocks % 3);
            const Bytes key = randomBytesFor(rng, size_t(16 + 8 * sizeIndex)), in = randomBytesFor(rng, 16 * blocks);
            camellia_key* k = nullptr;
            ASSERT_EQ(camellia_set_key_rfc3713(&k, key.data(), int(key.size() * 8)), 0);
            for (const bool decrypt : {false, true}) {
                SCOPED_TRACE(testing::Message() << p.name << " " << names[sizeIndex] << " " << blocks
                                                << (decrypt ? " decrypt" : " encrypt"));
                Bytes out(in.size());
                p.path(k, nullptr, in.data(), out.data(), blocks, decrypt);
                // The last argument of opensslCrypt is true for encryption, hence the negation.
                EXPECT_EQ(out, opensslCrypt(names[sizeIndex], key, {}, in, !decrypt));
            }
            camellia_release(&k);
        }
    }
}

TEST(AriaCore, Rfc5794AnswersAndOpenSsl) {
    const Kat128 kats[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "d718fbd6ab644c739da95f3be6451778"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "26449c1805dbe7aa25a468ce263a9e79"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "f92bd7c79fb72e2f2b8f80c1972d24fc"},
    };
    for (const Kat128& kat : kats) {
        const Bytes key = hexBytes(kat.key);
        aria_key* k = nullptr;
        // ARIA takes the key length in bytes, so 16 and not 128, and returns 0 on success.
        ASSERT_EQ(aria_set_key(&k, key.data(), int(key.size())), 0);
        uint8_t block[16];
        std::memcpy(block, hexBytes(kat.plain).data(), 16);
        aria_encrypt_block(k, block, block);
        EXPECT_EQ(toHex(block, 16), kat.cipher);
        aria_decrypt_block(k, block, block);
        EXPECT_EQ(toHex(block, 16), kat.plain);
        aria_release(&k);
        EXPECT_EQ(k, nullptr);
    }
    aria_key* k = nullptr;
    const uint8_t key[32] = {};
    // A length of 20 bytes gives -1 and leaves k null; missing key bytes give -5.
    EXPECT_EQ(aria_set_key(&k, key, 20), -1);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(aria_set_key(&k, nullptr, 16), -5);

    std::mt19937 rng(5);
    const char* names[] = {"ARIA-128-ECB", "ARIA-192-ECB", "ARIA-256-ECB"};
    for (int round = 0; round < 15; ++round) {
        const int sizeIndex = round % 3;
        const Bytes rk = randomBytesFor(rng, size_t(16 + 8 * sizeIndex)), plain = randomBytesFor(rng, 16);
        // The same k can be handed in on each round because aria_release has set it back to null.
        ASSERT_EQ(aria_set_key(&k, rk.data(), int(rk.size())), 0);
        Bytes out(16);
        aria_encrypt_block(k, plain.data(), out.data());
        EXPECT_EQ(out, opensslCrypt(names[sizeIndex], rk, {}, plain, true));
        aria_release(&k);
    }
}

// RC6 is checked here by fixed vectors in both directions, with no library comparison over random
// keys. Its setup takes no length, as the keys are 32 bytes.
TEST(Rc6Core, PaperAnswersWith256BitKeys) {
    const Kat128 kats[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "8f5fbd0510d15fa893fa3fda6e857ec2"},
        {"0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe", "02132435465768798a9bacbdcedfe0f1",
         "c8241816f0d7e48920ad16a1674e5d48"},
    };
    for (const Kat128& kat : kats) {
        rc6_key k{};
        ASSERT_EQ(rc6_set_key(hexBytes(kat.key).data(), &k), 1);
        uint8_t block[16];
        std::memcpy(block, hexBytes(kat.plain).data(), 16);
        // One function serves both directions: the last argument is 1 to encrypt and 0 to decrypt.
        rc6_crypt_block(&k, block, block, 1);
        EXPECT_EQ(toHex(block, 16), kat.cipher);
        rc6_crypt_block(&k, block, block, 0);
        EXPECT_EQ(toHex(block, 16), kat.plain);
    }
}

}  // namespace
