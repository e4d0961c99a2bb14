#include "engine/container/keymaterial/password_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"

namespace {

TVPasswordRecord recordWith(const std::string& text) {
    TVPasswordRecord record{};
    std::memcpy(record.text, text.data(), std::min<size_t>(text.size(), sizeof record.text));
    record.textLength = std::min<size_t>(text.size(), sizeof record.text);
    return record;
}

std::vector<uint8_t> bytesOf(const TVPasswordSpan& span) { return {span.data, span.data + span.length}; }

std::vector<uint8_t> fromHex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

TEST(PasswordToBmp, Conversions) {
    struct Case {
        const char* name;
        std::string text;
        int64_t length;
        uint8_t bigEndian;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"abc big-endian", "abc", -1, 1, {0x00, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00}},
        {"abc host order", "abc", -1, 0, {0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00, 0x00}},
        {"explicit length cuts", "abcdef", 2, 1, {0x00, 0x61, 0x00, 0x62, 0x00, 0x00}},
        {"trailing zeros give one terminator", std::string("ab\0\0", 4), 4, 1, {0x00, 0x61, 0x00, 0x62, 0x00, 0x00}},
        {"two-byte sequence", "\xC3\xA4", -1, 1, {0x00, 0xE4, 0x00, 0x00}},
        {"surrogate pair", "\xF0\x9F\x98\x80", -1, 1, {0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVPasswordRecord record = recordWith(c.text);
        TVPasswordSpan span{};
        ASSERT_TRUE(password_to_bmp(&span, &record, c.length, c.bigEndian));
        EXPECT_EQ(bytesOf(span), c.expected);
        span_wipe_free(&span);
        EXPECT_EQ(span.data, nullptr);
        EXPECT_EQ(span.length, 0u);
    }
}

TEST(PasswordToBmp, Refusals) {
    std::string full(512, 'x');
    TVPasswordRecord record = recordWith(full);
    TVPasswordSpan span{};
    EXPECT_FALSE(password_to_bmp(&span, &record, -1, 1));  // no zero byte within 512
    EXPECT_FALSE(password_to_bmp(&span, &record, 512, 1));
    ASSERT_TRUE(password_to_bmp(&span, &record, 511, 1));
    EXPECT_EQ(span.length, 512u * 2);

    // A refusal leaves the span empty, also after an earlier success.
    TVPasswordRecord bad = recordWith("a\xC3");
    EXPECT_FALSE(password_to_bmp(&span, &bad, -1, 1));
    EXPECT_EQ(span.data, nullptr);
    EXPECT_EQ(span.length, 0u);

    const std::pair<std::string, int64_t> refused[] = {
        {"", -1}, {std::string("\0\0\0", 3), 3}, {"abc", -2}, {"\xED\xA0\x80", -1}};
    for (const auto& [text, length] : refused) {
        TVPasswordRecord r = recordWith(text);
        EXPECT_FALSE(password_to_bmp(&span, &r, length, 1)) << length;
    }
    EXPECT_FALSE(password_to_bmp(&span, nullptr, -1, 1));
    EXPECT_FALSE(password_to_bmp(nullptr, &record, -1, 1));
}

// Expected keys from the openssl CLI, e.g. for the first row:
//   openssl kdf -keylen 64 -kdfopt digest:SHA1 -kdfopt hexpass:0061006200630000
//     -kdfopt hexsalt:0102030405060708 -kdfopt iter:1000 -kdfopt id:1 PKCS12KDF
struct KdfVector {
    const char* password;
    int32_t hashId;
    const char* salt;
    uint32_t iterations;
    const char* key;
};
const KdfVector kdfVectors[] = {
    {"abc", hashIdSHA1, "0102030405060708", 1000,
     "BC5BDB73887059CD758EDE1F3BB265915C32281EC767B6415E1F0ABA06C54A1B412DA97690B611393AF32D31ABF2989D2F1742FBB8299F865"
     "1"
     "B1B2989A5E4748"},
    {"p\xC3\xA4sswort", hashIdSHA256, "00112233445566778899aabbccddeeff", 2048,
     "482BA2EC4633925E298939BC5A67F39BDCC88A2C70B7832EE8D9718F0EDA812D442CBF7456E899385C22A16BCF82D71018248AF4B5D0DFF2"
     "035511B9C3EB6ACF"},
    {"k\xF0\x9F\x98\x80", hashIdSHA256, "a5a5a5a5", 1,
     "C3581F77D67AD76DDF6ED4E6F90D7EB04FCE9A64F02384FB75FD87A632E266910FF4950EFC4EAC3B32B567DF5FC173B20FF538E9D02AADA0"
     "E3D109B362555E19"},
};

TEST(PasswordKey, DerivationsMatchOpenSsl) {
    for (const KdfVector& v : kdfVectors) {
        SCOPED_TRACE(v.password);
        std::vector<uint8_t> salt = fromHex(v.salt), expected = fromHex(v.key);
        TVPasswordRecord record = recordWith(v.password);
        ASSERT_TRUE(derive_password_key(&record, v.hashId, salt.data(), salt.size(), v.iterations));
        EXPECT_EQ(record.derivedKeyValid, 1);
        EXPECT_EQ(std::vector<uint8_t>(record.derivedKey, record.derivedKey + 64), expected);

        std::vector<uint8_t> shortKey(20);
        ASSERT_TRUE(derive_password_key_into(v.hashId, &record, -1, salt.data(), salt.size(), v.iterations,
                                             shortKey.data(), shortKey.size()));
        EXPECT_TRUE(std::equal(shortKey.begin(), shortKey.end(), expected.begin()));

        TVPasswordSpan span{};
        ASSERT_TRUE(password_to_bmp(&span, &record, -1, 1));
        std::vector<uint8_t> fromSpan(64);
        ASSERT_TRUE(derive_span_key(&span, v.hashId, salt.data(), salt.size(), v.iterations, fromSpan.data(), 64));
        EXPECT_EQ(fromSpan, expected);
        span_wipe_free(&span);
    }
}

TEST(PasswordKey, FailuresClearTheKey) {
    TVPasswordRecord record = recordWith("abc");
    std::vector<uint8_t> salt = fromHex("0102030405060708");
    ASSERT_TRUE(derive_password_key(&record, hashIdSHA1, salt.data(), salt.size(), 1));
    EXPECT_FALSE(derive_password_key(&record, 77, salt.data(), salt.size(), 1));  // unknown hash
    EXPECT_EQ(record.derivedKeyValid, 0);
    EXPECT_EQ(std::vector<uint8_t>(record.derivedKey, record.derivedKey + 64), std::vector<uint8_t>(64, 0));

    TVPasswordRecord empty = recordWith("");
    EXPECT_FALSE(derive_password_key(&empty, hashIdSHA1, salt.data(), salt.size(), 1));
    uint8_t out[8];
    EXPECT_FALSE(derive_span_key(nullptr, hashIdSHA1, salt.data(), salt.size(), 1, out, sizeof out));
}

TEST(PasswordKey, BufferWipeFree) {
    uint64_t length = 32;
    auto* buffer = static_cast<uint8_t*>(secure_alloc_zeroed(length));
    buffer_wipe_free(&buffer, &length);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    buffer_wipe_free(&buffer, &length);  // none: nothing to do
    span_wipe_free(nullptr);
}

}  // namespace
