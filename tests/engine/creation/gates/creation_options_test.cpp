#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "tests/support/interface_support.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

using testing::thrownErrorCode;

std::string repeated(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(CreationOptions, ValidationTable) {
    struct Case {
        uint32_t iterations;
        bool encryptHeader;
        std::string description;
        size_t saltBytes;
        int expected;
    };
    const std::string euro = "\xE2\x82\xAC";  // three UTF-8 bytes, one UTF-16 unit
    const Case cases[] = {
        {0, false, "", 0, EINVAL},
        {1, false, "", 0, 0},
        {999'999'999, false, "", 0, 0},
        {1'000'000'000, false, "", 0, EINVAL},
        {256, true, "", 0, 0},
        {16384, true, "", 0, 0},
        {255, true, "", 0, EINVAL},
        {257, true, "", 0, EINVAL},
        {1000, true, "", 0, EINVAL},
        {16383, true, "", 0, EINVAL},
        {16383, false, "", 0, 0},
        {1000, false, repeated("a", 20), 0, 0},
        {1000, false, repeated("a", 21), 0, EINVAL},
        {1000, false, repeated(euro, 16), 0, 0},
        {1000, false, repeated(euro, 17), 0, EINVAL},
        {1000, false, std::string("ab\0cd", 5), 0, EINVAL},
        {1000, false, "\xFF\xFE", 0, EINVAL},
        {1000, false, "", 64, 0},
        {1000, false, "", 65, EINVAL},
    };
    for (const Case& c : cases) {
        int code = thrownErrorCode([&] {
            TVCStorageCreationOptions options(0xF0, 0xBC000004, 7, c.iterations, c.encryptHeader, c.description,
                                              std::vector<uint8_t>(c.saltBytes, 0x5A));
            EXPECT_EQ(options.iterations(), c.iterations);
            EXPECT_EQ(options.salt().size(), c.saltBytes);
        });
        EXPECT_EQ(code, c.expected) << c.iterations << " " << c.encryptHeader << " '" << c.description << "' "
                                    << c.saltBytes;
    }
}

TEST(CreationOptions, EngineRecordCarriesTheChoices) {
    TVCStorageCreationOptions options(0xF0, 0xBC000002, 8, 16384, true, "Caf\xC3\xA9", {1, 2, 3});
    options.withEngineRecord([](const TVMTVCCreationOptions& record) {
        EXPECT_EQ(record.version, 1u);
        EXPECT_EQ(record.algorithm, 0xF0u);
        EXPECT_EQ(record.mode, 0xBC000002u);
        EXPECT_EQ(record.hash, 8u);
        EXPECT_EQ(record.iterations, 16384u);
        EXPECT_EQ(record.encryptHeader, 1u);
        ASSERT_EQ(record.descriptionLength, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.description), 5), "Caf\xC3\xA9");
        ASSERT_EQ(record.saltLength, 3u);
        EXPECT_EQ(record.salt[2], 3);
    });
    TVCStorageCreationOptions empty(1, 2, 3, 1, false, "", {});
    empty.withEngineRecord([](const TVMTVCCreationOptions& record) {
        EXPECT_NE(record.description, nullptr);
        EXPECT_NE(record.salt, nullptr);
        EXPECT_EQ(record.descriptionLength, 0u);
        EXPECT_EQ(record.saltLength, 0u);
        EXPECT_EQ(record.encryptHeader, 0u);
    });
}

TEST(CreationMode, RawValuesAndNames) {
    using Modes = TVCStorageCreationModes;
    ASSERT_EQ(std::size(Modes::allCases), 3u);
    EXPECT_EQ(Modes::allCases[0], TVCStorageCreationMode::cbc);
    EXPECT_EQ(Modes::allCases[1], TVCStorageCreationMode::lrw);
    EXPECT_EQ(Modes::allCases[2], TVCStorageCreationMode::xts);
    EXPECT_STREQ(Modes::name(TVCStorageCreationMode::cbc), "CBC");
    EXPECT_STREQ(Modes::name(TVCStorageCreationMode::lrw), "LRW");
    EXPECT_STREQ(Modes::name(TVCStorageCreationMode::xts), "XTS");
    EXPECT_EQ(Modes::fromRaw(0xBC000001), TVCStorageCreationMode::lrw);
    EXPECT_EQ(Modes::fromRaw(0xBC000002), TVCStorageCreationMode::cbc);
    EXPECT_EQ(Modes::fromRaw(0xBC000004), TVCStorageCreationMode::xts);
    EXPECT_EQ(Modes::fromRaw(0), std::nullopt);
    EXPECT_EQ(Modes::fromRaw(0xBC000003), std::nullopt);
}

// Fake engines answering the metadata query.
int32_t fakeModeBits(void* context, void (*algorithm)(void*, int32_t, const char*, int32_t),
                     void (*hash)(void*, int32_t, const char*, int32_t)) {
    algorithm(context, 10, "None", 0);
    algorithm(context, 11, "All", 7);
    algorithm(context, 12, "Wide", 6);
    algorithm(context, -2, "Bad\xFF", 8 | 4);
    algorithm(nullptr, 13, "lost", 7);
    algorithm(context, 14, nullptr, 7);
    hash(context, 200, "H", 64);
    hash(context, 201, nullptr, 20);
    return 0;
}
int32_t fakeWithoutHashes(void* context, void (*algorithm)(void*, int32_t, const char*, int32_t),
                          void (*)(void*, int32_t, const char*, int32_t)) {
    algorithm(context, 11, "All", 7);
    return 0;
}
int32_t fakeWithoutAlgorithms(void* context, void (*)(void*, int32_t, const char*, int32_t),
                              void (*hash)(void*, int32_t, const char*, int32_t)) {
    hash(context, 200, "H", 64);
    return 0;
}
int32_t fakeCode300(void*, void (*)(void*, int32_t, const char*, int32_t),
                    void (*)(void*, int32_t, const char*, int32_t)) {
    return 300;
}
int32_t fakeNoMemory(void*, void (*)(void*, int32_t, const char*, int32_t),
                     void (*)(void*, int32_t, const char*, int32_t)) {
    return ENOMEM;
}

TEST(CreationMetadata, CallbacksBuildListsInReportedOrder) {
    TVCStorageCreationMetadata metadata = TVCStorageCreationMetadata::load(fakeModeBits);
    using M = TVCStorageCreationMode;
    ASSERT_EQ(metadata.algorithms.size(), 4u);
    EXPECT_EQ(metadata.algorithms[0], (TVCStorageCreationAlgorithm{10, "None", {}}));
    EXPECT_EQ(metadata.algorithms[1], (TVCStorageCreationAlgorithm{11, "All", {M::cbc, M::lrw, M::xts}}));
    EXPECT_EQ(metadata.algorithms[2], (TVCStorageCreationAlgorithm{12, "Wide", {M::lrw, M::xts}}));
    EXPECT_EQ(metadata.algorithms[3], (TVCStorageCreationAlgorithm{0xFFFFFFFEu, "Bad\xEF\xBF\xBD", {M::xts}}));
    ASSERT_EQ(metadata.hashes.size(), 1u);
    EXPECT_EQ(metadata.hashes[0], (TVCStorageCreationHash{200, "H", 64}));
}

TEST(CreationMetadata, FailuresTable) {
    const std::pair<TVCStorageCreationMetadata::EngineQuery, int> cases[] = {
        {fakeWithoutHashes, ENOTSUP},
        {fakeWithoutAlgorithms, ENOTSUP},
        {fakeCode300, EIO},
        {fakeNoMemory, ENOMEM},
    };
    for (const auto& [query, expected] : cases) {
        const auto engineQuery = query;
        EXPECT_EQ(thrownErrorCode([&] { TVCStorageCreationMetadata::load(engineQuery); }), expected) << expected;
    }
    testing::ScopedMainThread mainThread;
    EXPECT_EQ(thrownErrorCode([] { TVCStorageCreationMetadata::load(fakeModeBits); }), EDEADLK);
}

TEST(CreationMetadata, RealEngineListsAlgorithmsAndHashes) {
    TVCStorageCreationMetadata metadata = TVCStorageCreationMetadata::load();
    ASSERT_FALSE(metadata.algorithms.empty());
    ASSERT_FALSE(metadata.hashes.empty());
    bool aesWithXts = false;
    for (const auto& algorithm : metadata.algorithms) {
        EXPECT_FALSE(algorithm.name.empty());
        if (algorithm.id == 0xF0)
            aesWithXts = std::find(algorithm.modes.begin(), algorithm.modes.end(), TVCStorageCreationMode::xts) !=
                         algorithm.modes.end();
    }
    EXPECT_TRUE(aesWithXts);
    for (const auto& hash : metadata.hashes) {
        EXPECT_FALSE(hash.name.empty());
        EXPECT_GE(hash.digestBytes, 1);
        EXPECT_LE(hash.digestBytes, 64);
    }
}

}  // namespace
}  // namespace tessarine
