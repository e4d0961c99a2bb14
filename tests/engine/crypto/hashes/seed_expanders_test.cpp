/*
 * Checks the SHA-1 and SHA-256 seed expanders, which hash the seed into a first counter value V0
 * and then output the hash of the counter block by block, stepping the counter in between.
 * expectedStream rebuilds that stream from OpenSSL's digests, while expandSha1 and expandSha256
 * call the engine and watch the bytes behind the output. The step is not a plain increment, so it
 * is tested alone and again inside a stream that reaches its special case.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/crypto/hashes/seed_expanders.h"
#include "tests/engine/crypto/hashes/hash_test_support.h"

using namespace hash_test;

namespace {

TEST(SeedExpanders, CounterStepCases) {
    struct Case {
        Bytes before, after;
    };
    const Case cases[] = {
        {{0x12, 0x34, 0x05}, {0x12, 0x34, 0x06}},
        {{0x12, 0x34, 0xff}, {0x12, 0x34, 0x00}},  // wraps and stops: no carry
        {{0x12, 0x34, 0x00}, {0x12, 0x35, 0x01}},  // a zero byte passes the step on
        {{0x12, 0x00, 0x00}, {0x13, 0x01, 0x01}},
        {{0x00, 0xff, 0x00}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x00}, {0x01, 0x01, 0x01}},
    };
    for (const auto& c : cases) {
        Bytes counter = c.before;
        expandseed_counter_step(counter.data(), counter.size());
        EXPECT_EQ(hex(counter), hex(c.after)) << hex(c.before);
    }
}

// The expected stream built from OpenSSL's hash and the counter values spelled
// out step by step.
Bytes expectedStream(const EVP_MD* md, const Bytes& seed, size_t length) {
    // The counter is as long as the digest, so n serves for both.
    const size_t n = static_cast<size_t>(EVP_MD_get_size(md));
    Bytes v(n), block(n), out;
    unsigned int written = 0;
    EVP_Digest(seed.data(), seed.size(), v.data(), &written, md, nullptr);
    while (out.size() < length) {
        EVP_Digest(v.data(), n, block.data(), &written, md, nullptr);
        out.insert(out.end(), block.begin(), block.end());
        // Works from the last byte backwards and tests the value before the increment. 0xff
        // becomes 0x00 and stops the loop; 0x00 becomes 0x01 and lets the byte before it step too.
        for (size_t i = n; i-- > 0;)
            if (v[i]++ != 0) break;
    }
    // Whole blocks were appended, so the surplus goes: 21 bytes of SHA-1 are cut from 40.
    out.resize(length);
    return out;
}

Bytes expandSha1(const Bytes& seed, size_t length) {
    // Eight spare bytes of 0xee stand behind the output; a write past length changes them, and the
    // check below expects them back as sixteen 'e' digits.
    Bytes out(length + 8, 0xee);
    EXPECT_EQ(
        sha1_expand_seed(out.data(), static_cast<uint32_t>(length), seed.data(), static_cast<int32_t>(seed.size())), 0);
    EXPECT_EQ(hex(Bytes(out.begin() + static_cast<long>(length), out.end())), std::string(16, 'e'));
    out.resize(length);
    return out;
}

Bytes expandSha256(const Bytes& seed, size_t length) {
    Bytes out(length + 8, 0xee);
    EXPECT_EQ(sha256_expand_seed(out.data(), length, seed.data(), seed.size()), 0);
    EXPECT_EQ(hex(Bytes(out.begin() + static_cast<long>(length), out.end())), std::string(16, 'e'));
    out.resize(length);
    return out;
}

TEST(SeedExpanders, WorkedLengthsFollowTheCounterStream) {
    std::mt19937 rng(1);
    const Bytes seed = randomBytes(rng, 37);
    // 0, n, n + 1, and 64 bytes of SHA-1 = three blocks and 4 bytes of the fourth.
    for (size_t length : {0u, 20u, 21u, 40u, 64u, 100u, 1000u})
        EXPECT_EQ(hex(expandSha1(seed, length)), hex(expectedStream(EVP_sha1(), seed, length))) << length;
    for (size_t length : {0u, 32u, 33u, 64u, 100u, 1000u})
        EXPECT_EQ(hex(expandSha256(seed, length)), hex(expectedStream(EVP_sha256(), seed, length))) << length;
    // 80 hex digits are 40 bytes: a longer request must begin with the output of a shorter one.
    EXPECT_EQ(hex(expandSha1(seed, 100)).substr(0, 80), hex(expandSha1(seed, 40)));
    EXPECT_EQ(hex(expandSha256(seed, 100)).substr(0, 80), hex(expandSha256(seed, 40)));
}

TEST(SeedExpanders, CounterStreamCrossesTheNoCarryCase) {
    // Find a seed whose V0 ends in 0xFF or 0x00, where the step differs from an
    // increment, and check the stream there.
    for (uint32_t i = 0; i < 5000; ++i) {
        const Bytes seed = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        uint8_t v0[20];
        sha1_digest(seed.data(), 2, v0);
        // About 2 seeds in 256 pass this, so 5000 tries are ample.
        if (v0[19] != 0xff && v0[19] != 0x00) continue;
        // 80 bytes are four blocks and take three steps. A V0 ending in 0xff steps to 0x00 without
        // a carry, and the next step then passes through that zero byte.
        EXPECT_EQ(hex(expandSha1(seed, 80)), hex(expectedStream(EVP_sha1(), seed, 80)));
        return;
    }
    FAIL() << "no seed found";
}

TEST(SeedExpanders, InPlaceEqualsSeparateBuffers) {
    std::mt19937 rng(2);
    for (size_t seedLength : {16u, 64u, 200u}) {
        const Bytes seed = randomBytes(rng, seedLength);
        for (size_t length : {seedLength / 2, seedLength, seedLength + 50}) {
            Bytes buffer = seed;
            // The shared buffer must hold the longer of seed and output.
            buffer.resize(std::max(seedLength, length));
            // Output lands on the seed's own bytes, so the result is right only if the seed has
            // been read in full before the first write.
            ASSERT_EQ(sha256_expand_seed(buffer.data(), length, buffer.data(), seedLength), 0);
            EXPECT_EQ(hex(buffer.data(), length), hex(expandSha256(seed, length)));
            // The first call overwrote the buffer, so the seed is put back for SHA-1.
            buffer = seed;
            buffer.resize(std::max(seedLength, length));
            ASSERT_EQ(sha1_expand_seed(buffer.data(), static_cast<uint32_t>(length), buffer.data(),
                                       static_cast<int32_t>(seedLength)),
                      0);
            EXPECT_EQ(hex(buffer.data(), length), hex(expandSha1(seed, length)));
        }
    }
}

}  // namespace
