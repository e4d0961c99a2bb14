#include "engine/container/keymaterial/keyfile_material.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/container/channels/file_channel.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "tests/engine/crypto/base/stderr_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class KeyFileMaterialTest : public ::testing::Test {
protected:
    ~KeyFileMaterialTest() override {
        for (const std::string& path : paths_) unlink(path.c_str());
    }
    // A key file with the given content, reached through a channel that reopens it by path.
    iChannel* keyFile(const Bytes& content) {
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/tessarine-keyfile-XXXXXX";
        int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
        paths_.push_back(path);
        channels_.push_back(std::make_unique<cFileChannel>(-1, true, true, path.c_str()));
        return channels_.back().get();
    }
    Bytes material(std::vector<iChannel*> files, int32_t hashId = hashIdSHA256, const Bytes& tail = {}) {
        cSecureBytes out;
        bool ok = keyfile_material(&out, files.data(), files.size(), hashId, tail.data(), tail.size());
        EXPECT_TRUE(ok);
        return ok ? Bytes(out.data(), out.data() + out.length()) : Bytes{};
    }

    std::vector<std::string> paths_;
    std::vector<std::unique_ptr<cFileChannel>> channels_;
};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 12));
    return bytes;
}

TEST_F(KeyFileMaterialTest, DigestsSortedThenTheTail) {
    // SHA-256 of "abc" as published in FIPS 180-2.
    const Bytes abcDigest = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                             0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                             0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    iChannel* abc = keyFile({'a', 'b', 'c'});
    iChannel* empty = keyFile({});
    const Bytes tail = {1, 2, 3, 4};
    Bytes got = material({abc, empty}, hashIdSHA256, tail);
    Bytes expected(32, 0);  // the empty file's zero block sorts first
    expected.insert(expected.end(), abcDigest.begin(), abcDigest.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected);
}

TEST_F(KeyFileMaterialTest, OrderOfTheFilesDoesNotMatter) {
    iChannel* a = keyFile(pattern(5000, 1));
    iChannel* b = keyFile(pattern(70000, 2));
    iChannel* c = keyFile(pattern(1, 3));
    for (int32_t hashId : {hashIdSHA1, hashIdSHA512, hashIdWhirlpool}) {
        SCOPED_TRACE(hashId);
        Bytes forward = material({a, b, c}, hashId, {9});
        EXPECT_EQ(material({c, a, b}, hashId, {9}), forward);
        EXPECT_EQ(material({b, c, a}, hashId, {9}), forward);
        int32_t n = 0;
        ASSERT_EQ(hash_get_digest_size(&n, hashId), 0);
        EXPECT_EQ(forward.size(), 3u * n + 1);
    }
}

TEST_F(KeyFileMaterialTest, OnlyTheFirstMebibyteCounts) {
    Bytes big = pattern(3 << 20, 7);
    Bytes head(big.begin(), big.begin() + (1 << 20));
    Bytes fromBig = material({keyFile(big)});
    EXPECT_EQ(fromBig, material({keyFile(head)}));
    Bytes changedTail = big;
    changedTail[(1 << 20) + 5] ^= 0xFF;
    EXPECT_EQ(material({keyFile(changedTail)}), fromBig);
    Bytes changedHead = big;
    changedHead[(1 << 20) - 1] ^= 0xFF;
    EXPECT_NE(material({keyFile(changedHead)}), fromBig);
}

TEST_F(KeyFileMaterialTest, Refusals) {
    iChannel* good = keyFile({'k'});
    cFileChannel missing(-1, true, true, "/nonexistent/tessarine-key-file");
    cSecureBytes out;
    out.append("old", 3);
    StderrCapture err;
    iChannel* withMissing[] = {good, &missing};
    EXPECT_FALSE(keyfile_material(&out, withMissing, 2, hashIdSHA256, nullptr, 0));
    EXPECT_EQ(out.length(), 0);
    iChannel* withNone[] = {good, nullptr};
    EXPECT_FALSE(keyfile_material(&out, withNone, 2, hashIdSHA256, nullptr, 0));
    iChannel* one[] = {good};
    EXPECT_FALSE(keyfile_material(&out, one, 0, hashIdSHA256, nullptr, 0));
    EXPECT_FALSE(keyfile_material(&out, nullptr, 1, hashIdSHA256, nullptr, 0));
    for (int32_t hashId : {-1, 0, 5, 77}) EXPECT_FALSE(keyfile_material(&out, one, 1, hashId, nullptr, 0)) << hashId;
    EXPECT_FALSE(keyfile_material(&out, one, 1, hashIdSHA256, nullptr, 4));
    EXPECT_TRUE(keyfile_material(&out, one, 1, hashIdSHA256, nullptr, 0));
    EXPECT_EQ(out.length(), 32);
}

}  // namespace
