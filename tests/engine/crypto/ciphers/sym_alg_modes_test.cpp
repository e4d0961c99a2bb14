/*
 * Checks the chained and stream modes of the registry's ciphers against OpenSSL, a fixed vector,
 * and expectations rebuilt from single-block calls. The chained calls take their IV every time,
 * while a CFB stream keeps its position inside the cipher object from cfbInit onwards, so a stream
 * has to be restarted before its output can be decrypted or compared. setChainMode changes what
 * later chained calls on that object compute. The random inputs come from generators with fixed
 * seeds, so a failure repeats with the same bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/crypto/ciphers/symalg_registry.h"
#include "tests/engine/crypto/base/failing_mallocs.h"
#include "tests/engine/crypto/ciphers/cipher_oracles.h"
#include "tests/engine/crypto/ciphers/sym_alg_handle.h"

namespace {

struct ModeOracleCase {
    uint32_t id;
    size_t keyBytes;
    const char* cbc;
    const char* cfb;  // full-block feedback
};

// Ids 7, 9 and 28 have 16-byte blocks and the others 8-byte blocks, so both block sizes go through
// each test that walks this table. Each row's key length has to suit both OpenSSL names as well as
// the registry id.
const ModeOracleCase kOracleCases[] = {
    {7, 16, "AES-128-CBC", "AES-128-CFB"},
    {9, 32, "AES-256-CBC", "AES-256-CFB"},
    {2, 24, "DES-EDE3-CBC", "DES-EDE3-CFB"},
    {3, 16, "CAST5-CBC", "CAST5-CFB"},
    {4, 16, "BF-CBC", "BF-CFB"},
    {131, 8, "DES-CBC", "DES-CFB"},
    {28, 32, "ARIA-256-CBC", "ARIA-256-CFB"},
};

TEST(SymAlgModes, PlainCbcMatchesOpenSsl) {
    std::mt19937 rng(21);
    for (const ModeOracleCase& c : kOracleCases) {
        SCOPED_TRACE(c.cbc);
        // The IV length comes from the registry rather than from the table.
        const size_t b = size_t(symalg_id_block_size(c.id));
        const Bytes key = randomBytesFor(rng, c.keyBytes), iv = randomBytesFor(rng, b);
        Alg alg = make(c.id, key);
        // AES runs eight blocks at a time, Blowfish four; decryption goes by
        // chunks of 512 bytes, which 70 blocks cross.
        for (const size_t blocks : {7, 37, 70}) {
            // Seven blocks stay below one AES group of eight and leave three over after a Blowfish
            // group of four. Seventy blocks are 560 bytes for an 8-byte block and 1120 for a
            // 16-byte one, so both pass 512.
            const Bytes plain = randomBytesFor(rng, blocks * b);
            const Bytes expected = opensslCrypt(c.cbc, key, iv, plain, true);
            Bytes out(plain.size());
            ASSERT_EQ(alg->encryptChained(iv.data(), plain.data(), out.data(), int32_t(plain.size())), 0);
            EXPECT_EQ(out, expected);
            // A second buffer keeps the ciphertext in out intact for the in-place run below.
            Bytes apart(out.size());
            ASSERT_EQ(alg->decryptChained(iv.data(), out.data(), apart.data(), int32_t(out.size())), 0);
            EXPECT_EQ(apart, plain);
            // CBC decryption XORs each deciphered block with the ciphertext block before it, so an
            // in-place run must keep that ciphertext before plaintext overwrites it, also where
            // two chunks meet.
            ASSERT_EQ(alg->decryptChained(iv.data(), out.data(), out.data(), int32_t(out.size())), 0);  // in place
            EXPECT_EQ(out, plain);
        }
    }
}

// The 24 bytes make three DES blocks, so the second and third also depend on the chaining. A fixed
// ciphertext catches an error that encryption and decryption share, which a round trip would let
// through.
TEST(SymAlgModes, DesCbcReproducesFips81) {
    Alg des = make(131, hexBytes("0123456789abcdef"));
    const Bytes iv = hexBytes("1234567890abcdef");
    const Bytes plain = hexBytes("4e6f77206973207468652074696d6520666f7220616c6c20");
    Bytes out(plain.size());
    ASSERT_EQ(des->encryptChained(iv.data(), plain.data(), out.data(), int32_t(plain.size())), 0);
    EXPECT_EQ(toHex(out), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
}

TEST(SymAlgModes, CbcLengthRules) {
    Alg aes = make(9, Bytes(32, 3));
    const Bytes iv(16, 0);
    Bytes buffer(32, 0x77);
    // An empty run is a success that writes nothing.
    EXPECT_EQ(aes->encryptChained(iv.data(), buffer.data(), buffer.data(), 0), 0);
    EXPECT_EQ(buffer, Bytes(32, 0x77));
    // With 16-byte blocks, 24 bytes are a block and a half and 17 are one byte too many. Both get
    // 26, and the unchanged buffer shows that no leading whole block was processed before the
    // refusal.
    EXPECT_EQ(aes->encryptChained(iv.data(), buffer.data(), buffer.data(), 24), 26);
    EXPECT_EQ(aes->decryptChained(iv.data(), buffer.data(), buffer.data(), 17), 26);
    EXPECT_EQ(buffer, Bytes(32, 0x77));
    Alg dummy = make(0, {});
    // Id 0 has block size 0, so chaining is refused for it even at length 0, where AES answers 0.
    EXPECT_EQ(dummy->encryptChained(iv.data(), buffer.data(), buffer.data(), 0), 26);
    EXPECT_EQ(dummy->decryptChained(iv.data(), buffer.data(), buffer.data(), 16), 26);
}

TEST(SymAlgModes, ChainingWithoutMemoryAnswersNoMemoryAndLeavesTheBufferAlone) {
    Alg aes = make(9, Bytes(32, 3));
    Alg aria = make(28, Bytes(32, 3));  // chains block by block through a secure buffer (AES needs none)
    const Bytes iv(16, 0);
    Bytes buffer(32, 0x77);
    {
        // The braces limit the failing allocations to the one call under test.
        FailingMallocs failing(1);
        EXPECT_EQ(aria->encryptChained(iv.data(), buffer.data(), buffer.data(), 32), 25);
    }
    {
        FailingMallocs failing(1);
        EXPECT_EQ(aes->cfbInit(iv.data()), 25);  // its registers are allocated on first use
    }
    EXPECT_EQ(buffer, Bytes(32, 0x77));
    // The same AES object still chains after its cfbInit failed, so a failed CFB start does not
    // spoil the other modes.
    EXPECT_EQ(aes->encryptChained(iv.data(), buffer.data(), buffer.data(), 32), 0);
    EXPECT_NE(buffer, Bytes(32, 0x77));
}

// R reverses the bytes of every 32-bit word.
Bytes swapped(Bytes b) {
    // The size must be a multiple of 4, or the last reverse would run past the end. Bytes 01 02 03
    // 04 become 04 03 02 01, and a second pass restores them.
    for (size_t i = 0; i < b.size(); i += 4) std::reverse(b.begin() + long(i), b.begin() + long(i) + 4);
    return b;
}

// Builds the expected chain from single blocks as C_i = R(E(R(P_i ^ C_i-1))), with the IV standing
// in for the block before the first. Id 3 covers 8-byte blocks and id 9 16-byte ones.
TEST(SymAlgModes, WordSwappedCbcFollowsItsDefinition) {
    std::mt19937 rng(22);
    for (uint32_t id : {3u, 9u}) {
        SCOPED_TRACE(id);
        const size_t b = size_t(symalg_id_block_size(id));
        const Bytes key = randomBytesFor(rng, size_t(symalg_key_length(id, nullptr)));
        const Bytes iv = randomBytesFor(rng, b), plain = randomBytesFor(rng, 4 * b);
        Alg alg = make(id, key);
        Bytes expected;
        Bytes v = iv;
        for (size_t i = 0; i < plain.size(); i += b) {
            Bytes x(b);
            for (size_t j = 0; j < b; ++j) x[j] = v[j] ^ plain[i + j];
            x = swapped(x);
            ASSERT_EQ(alg->encryptBlock(x.data(), x.data(), int32_t(b)), 0);
            // The next block is chained to the swapped result, which is the ciphertext as it is
            // stored, and not to the raw output of the cipher.
            v = swapped(x);
            expected.insert(expected.end(), v.begin(), v.end());
        }
        alg->setChainMode(kChainWordSwappedCbc);
        Bytes out(plain.size());
        ASSERT_EQ(alg->encryptChained(iv.data(), plain.data(), out.data(), int32_t(plain.size())), 0);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(alg->decryptChained(iv.data(), out.data(), out.data(), int32_t(out.size())), 0);
        EXPECT_EQ(out, plain);

        alg->setChainMode(7);  // anything else is plain CBC again
        // Same key, IV and plaintext as before, so only the chain mode can make the output differ.
        ASSERT_EQ(alg->encryptChained(iv.data(), plain.data(), out.data(), int32_t(plain.size())), 0);
        EXPECT_NE(out, expected);
    }
}

// Decryption by the definition, P_i = R(D(R(C_i))) ^ C_i-1, with OpenSSL's
// ECB for D over the whole buffer: runs that end on and cross the 512-byte
// chunks the decryption goes by, through ciphers that take one block at a
// time (CAST5), four (Blowfish) and eight (AES).
TEST(SymAlgModes, WordSwappedCbcDecryptsLongRunsAsOpenSslEcbDoes) {
    struct SwappedCase {
        uint32_t id;
        size_t keyBytes;
        const char* ecb;
    };
    const SwappedCase cases[] = {{3, 16, "CAST5-ECB"}, {4, 16, "BF-ECB"}, {9, 32, "AES-256-ECB"}};
    std::mt19937 rng(27);
    for (const SwappedCase& c : cases) {
        SCOPED_TRACE(c.ecb);
        const size_t b = size_t(symalg_id_block_size(c.id));
        const Bytes key = randomBytesFor(rng, c.keyBytes), iv = randomBytesFor(rng, b);
        Alg alg = make(c.id, key);
        alg->setChainMode(kChainWordSwappedCbc);
        // 512 bytes fill one chunk exactly and 528 run 16 bytes into a second. 1536 are three full
        // chunks, and 1568 leave 32 bytes after them.
        for (const size_t bytes : {size_t(512), size_t(528), size_t(1536), size_t(1568)}) {
            SCOPED_TRACE(bytes);
            const Bytes sealed = randomBytesFor(rng, bytes);
            // ECB has no chaining, so the whole buffer can be swapped, deciphered and swapped back
            // in one go. The next line then adds the chain: the first b bytes take the IV and each
            // later byte the ciphertext one block earlier, so with b = 8 byte 8 takes sealed[0].
            Bytes expected = swapped(opensslCrypt(c.ecb, key, {}, swapped(sealed), false));
            for (size_t i = 0; i < bytes; ++i) expected[i] ^= i < b ? iv[i] : sealed[i - b];
            Bytes out(bytes);
            ASSERT_EQ(alg->decryptChained(iv.data(), sealed.data(), out.data(), int32_t(bytes)), 0);
            EXPECT_EQ(out, expected);
            out = sealed;
            ASSERT_EQ(alg->decryptChained(iv.data(), out.data(), out.data(), int32_t(bytes)), 0);  // in place
            EXPECT_EQ(out, expected);
            // Any whole number of blocks is a valid ciphertext, so the random input must come back
            // when its decryption is encrypted.
            ASSERT_EQ(alg->encryptChained(iv.data(), expected.data(), out.data(), int32_t(bytes)), 0);
            EXPECT_EQ(out, sealed);
        }
    }
}

TEST(SymAlgModes, CfbMatchesOpenSslInAnyPieces) {
    std::mt19937 rng(23);
    for (const ModeOracleCase& c : kOracleCases) {
        SCOPED_TRACE(c.cfb);
        const size_t b = size_t(symalg_id_block_size(c.id));
        const Bytes key = randomBytesFor(rng, c.keyBytes), iv = randomBytesFor(rng, b);
        // The three extra bytes end the stream inside a block: 43 bytes for 8-byte blocks and 83
        // for 16-byte ones.
        const Bytes plain = randomBytesFor(rng, 5 * b + 3);
        const Bytes expected = opensslCrypt(c.cfb, key, iv, plain, true);
        Alg alg = make(c.id, key);
        for (int split = 0; split < 3; ++split) {
            ASSERT_EQ(alg->cfbInit(iv.data()), 0);
            Bytes out(plain.size());
            for (size_t pos = 0; pos < plain.size();) {
                // The first pass sends everything in one call. The other two cut pieces of 1 to 11
                // bytes, which start and stop inside blocks and can cross a block boundary, so the
                // unused part of a key stream block has to survive between calls.
                const size_t n = std::min(plain.size() - pos, size_t(split == 0 ? plain.size() : 1 + rng() % 11));
                ASSERT_EQ(alg->cfbEncrypt(out.data() + pos, plain.data() + pos, int32_t(n)), 0);
                pos += n;
            }
            EXPECT_EQ(out, expected);
            // Encryption has moved the register on, so decryption must start again from the IV.
            ASSERT_EQ(alg->cfbInit(iv.data()), 0);
            for (size_t pos = 0; pos < out.size();) {
                const size_t n = std::min(out.size() - pos, size_t(1 + rng() % 11));
                // CFB feeds the ciphertext back into the register, so each ciphertext byte must be
                // taken before the plaintext replaces it.
                ASSERT_EQ(alg->cfbDecrypt(out.data() + pos, out.data() + pos, int32_t(n)), 0);  // in place
                pos += n;
            }
            EXPECT_EQ(out, plain);
        }
    }
}

// Triple-DES has 8-byte blocks, so the last piece, bytes 6 to 9, uses up one key stream block and
// begins the next.
TEST(SymAlgModes, CfbTenBytesInOneCallOrThreePieces) {
    Alg alg = make(2, Bytes(24, 9));
    const Bytes iv(8, 1), plain = hexBytes("00112233445566778899");
    Bytes whole(10), pieces(10);
    alg->cfbInit(iv.data());
    ASSERT_EQ(alg->cfbEncrypt(whole.data(), plain.data(), 10), 0);
    alg->cfbInit(iv.data());
    ASSERT_EQ(alg->cfbEncrypt(pieces.data(), plain.data(), 3), 0);
    ASSERT_EQ(alg->cfbEncrypt(pieces.data() + 3, plain.data() + 3, 3), 0);
    ASSERT_EQ(alg->cfbEncrypt(pieces.data() + 6, plain.data() + 6, 4), 0);
    EXPECT_EQ(whole, pieces);
}

TEST(SymAlgModes, CfbWithoutIvStartsFromZero) {
    Alg alg = make(9, Bytes(32, 5));
    // Twenty bytes reach past the first 16-byte block, so the comparison also covers the step from
    // the first register to the second.
    const Bytes plain(20, 0x42);
    Bytes a(20), b(20);
    ASSERT_EQ(alg->cfbInit(nullptr), 0);
    alg->cfbEncrypt(a.data(), plain.data(), 20);
    const Bytes zero(16, 0);
    ASSERT_EQ(alg->cfbInit(zero.data()), 0);
    alg->cfbEncrypt(b.data(), plain.data(), 20);
    EXPECT_EQ(a, b);

    // With id 0 the CFB calls succeed and copy the input, whereas the chained calls refuse this
    // cipher with 26.
    Alg dummy = make(0, {});
    ASSERT_EQ(dummy->cfbInit(nullptr), 0);
    Bytes out(20);
    ASSERT_EQ(dummy->cfbEncrypt(out.data(), plain.data(), 20), 0);
    EXPECT_EQ(out, plain);
    ASSERT_EQ(dummy->cfbResync(), 0);
}

TEST(SymAlgModes, ResyncUsesTheLastBlockOfCiphertext) {
    const Bytes key(24, 0x3c), iv = hexBytes("0102030405060708");
    Alg alg = make(2, key);
    std::mt19937 rng(24);
    const Bytes plain = randomBytesFor(rng, 18);

    // After 10 bytes the register becomes ciphertext bytes 2 to 9, which the
    // next byte enciphers afresh.
    Bytes c(18);
    alg->cfbInit(iv.data());
    alg->cfbEncrypt(c.data(), plain.data(), 10);
    ASSERT_EQ(alg->cfbResync(), 0);
    alg->cfbEncrypt(c.data() + 10, plain.data() + 10, 8);
    // Enciphering c[2] to c[9] gives the key stream for bytes 10 to 17. Without the resync, bytes
    // 10 to 15 would use the six bytes left from the second key stream block instead.
    Bytes keystream(c.begin() + 2, c.begin() + 10);
    ASSERT_EQ(alg->encryptBlock(keystream.data(), keystream.data(), 8), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(uint8_t(c[size_t(10 + i)] ^ plain[size_t(10 + i)]), keystream[size_t(i)]);

    Bytes d(18);
    alg->cfbInit(iv.data());
    alg->cfbDecrypt(d.data(), c.data(), 10);
    // Decryption must resync at the same position as encryption did, after 10 bytes, or everything
    // after it comes out wrong.
    alg->cfbResync();
    alg->cfbDecrypt(d.data() + 10, c.data() + 10, 8);
    EXPECT_EQ(d, plain);

    // Right after the start or after whole blocks it changes nothing.
    for (int32_t before : {0, 8, 16}) {
        Bytes with(18), without(18);
        alg->cfbInit(iv.data());
        // When before is 0 this enciphers nothing, so the resync directly follows cfbInit. At 8
        // and 16 no key stream byte is left over for it to discard.
        alg->cfbEncrypt(with.data(), plain.data(), before);
        ASSERT_EQ(alg->cfbResync(), 0);
        alg->cfbEncrypt(with.data() + before, plain.data() + before, 18 - before);
        alg->cfbInit(iv.data());
        alg->cfbEncrypt(without.data(), plain.data(), 18);
        EXPECT_EQ(with, without) << before;
    }
}

TEST(SymAlgModes, RestartingCfbStartsEveryCallAtTheIv) {
    std::mt19937 rng(25);
    // GOST has 8-byte blocks, so 29 bytes are three blocks and five bytes. This mode takes the
    // partial block that CBC would refuse with 26.
    const Bytes key = randomBytesFor(rng, 32), iv = randomBytesFor(rng, 8), plain = randomBytesFor(rng, 29);
    Alg alg = make(133, key);
    alg->setChainMode(kChainRestartingCfb);
    Bytes first(29), second(29);
    ASSERT_EQ(alg->encryptChained(iv.data(), plain.data(), first.data(), 29), 0);
    ASSERT_EQ(alg->encryptChained(iv.data(), plain.data(), second.data(), 29), 0);
    EXPECT_EQ(first, second);

    // A second object left in its default chain mode runs the ordinary CFB stream, which one
    // restarting call must equal.
    Alg reference = make(133, key);
    Bytes expected(29);
    reference->cfbInit(iv.data());
    reference->cfbEncrypt(expected.data(), plain.data(), 29);
    EXPECT_EQ(first, expected);

    ASSERT_EQ(alg->decryptChained(iv.data(), first.data(), first.data(), 29), 0);
    EXPECT_EQ(first, plain);
}

// A volume deciphers its sectors on several threads with one cipher object.
TEST(SymAlgModes, RestartingCfbRunsOnSeveralThreadsWithOneCipher) {
    std::mt19937 rng(26);
    const Bytes key = randomBytesFor(rng, 32);
    Alg alg = make(133, key);
    // The mode is set before any thread starts, and the threads only decrypt with the shared
    // object.
    alg->setChainMode(kChainRestartingCfb);
    constexpr int kThreads = 4;
    std::vector<Bytes> ivs, sealed, plains;
    for (int t = 0; t < kThreads; ++t) {
        ivs.push_back(randomBytesFor(rng, 8));
        plains.push_back(randomBytesFor(rng, 512));
        sealed.emplace_back(512);
        // The ciphertexts are made on this thread beforehand, so the workers only read the shared
        // vectors.
        ASSERT_EQ(alg->encryptChained(ivs[t].data(), plains[t].data(), sealed[t].data(), 512), 0);
    }
    // The workers only count mismatches, atomically because several may do so at once, and the
    // main thread does the checking.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each worker has its own IV, data and output buffer, so the cipher object is the only
            // thing they could disturb for each other. A register kept in that object across the
            // call would mix up their streams.
            Bytes out(512);
            for (int round = 0; round < 300; ++round) {
                if (alg->decryptChained(ivs[t].data(), sealed[t].data(), out.data(), 512) != 0 || out != plains[t])
                    ++wrong;
            }
        });
    // The lambdas hold references to locals of this test, so every thread has to finish before the
    // count is read and those locals go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
