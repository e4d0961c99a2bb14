#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/interface/c/tvm_tvc.h"
#include "tests/support/interface_support.h"

namespace {

using tessarine::testing::ScopedMainThread;

std::string cipherName(uint32_t id) {
    CipherCrtLib library;
    CipherAlgorithmInfo info{};
    if (library.getAlgorithmInfo(id, &info, nullptr) != 0) return {};
    return std::string(info.name, strnlen(info.name, sizeof info.name));
}

struct Offered {
    std::map<int32_t, std::pair<std::string, int32_t>> ciphers;
    std::map<int32_t, std::pair<std::string, int32_t>> hashes;
};

TEST(ProfileName, NamesEveryCipherWithEachModeItImplements) {
    CipherCrtLib library;
    CipherAlgorithmInfo* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(library.listAlgorithms(&list, &count), 0);
    const std::pair<uint32_t, const char*> modes[] = {
        {kSectorModeLrw, "LRW"}, {kSectorModeCbc, "CBC"}, {kSectorModeXts, "XTS"}};
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name(list[i].name, strnlen(list[i].name, sizeof list[i].name));
        // A name that fills its 16 bytes or is empty cannot be shown.
        const bool showable = !name.empty() && name.size() < sizeof list[i].name;
        for (const auto& [mode, text] : modes) {
            char out[64] = "x";
            const int32_t result = tvm_tvc_profile_name(int32_t(list[i].containerId), mode, out, sizeof out);
            EXPECT_EQ(result, showable ? 0 : EIO) << name;
            EXPECT_EQ(std::string(out), showable ? name + " " + text : "");
        }
    }
    library.freeAlgorithmList(list, count);
}

TEST(ProfileName, CapacityAndIdentifiersAreChecked) {
    const std::string name = cipherName(0xF0);
    ASSERT_FALSE(name.empty());
    char out[64];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tvm_tvc_profile_name(0xF0, kSectorModeXts, out, name.size() + 4), ERANGE);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(tvm_tvc_profile_name(0xF0, kSectorModeXts, out, name.size() + 5), 0);
    EXPECT_EQ(std::string(out), name + " XTS");

    EXPECT_EQ(tvm_tvc_profile_name(0xF0, kSectorModeCbc + 1, out, sizeof out), ENOTSUP);
    EXPECT_EQ(tvm_tvc_profile_name(-1, kSectorModeXts, out, sizeof out), ENOTSUP);
    EXPECT_EQ(tvm_tvc_profile_name(0x7777, kSectorModeXts, out, sizeof out), ENOTSUP);
    EXPECT_EQ(tvm_tvc_profile_name(0xF0, kSectorModeXts, nullptr, 64), EINVAL);
    EXPECT_EQ(tvm_tvc_profile_name(0xF0, kSectorModeXts, out, 0), EINVAL);
    ScopedMainThread mainThread;
    EXPECT_EQ(tvm_tvc_profile_name(0xF0, kSectorModeXts, out, sizeof out), EDEADLK);
}

TEST(CreationMetadata, OffersOnlyCiphersAndHashesFitForNewContainers) {
    Offered offered;
    const auto onCipher = [](void* context, int32_t id, const char* name, int32_t mask) {
        static_cast<Offered*>(context)->ciphers[id] = {name, mask};
    };
    const auto onHash = [](void* context, int32_t id, const char* name, int32_t digest) {
        static_cast<Offered*>(context)->hashes[id] = {name, digest};
    };
    ASSERT_EQ(tvm_tvc_creation_metadata(&offered, onCipher, onHash), 0);

    for (int32_t retired : {254, 32, 64, 128, 192, 224}) EXPECT_EQ(offered.ciphers.count(retired), 0u) << retired;
    ASSERT_EQ(offered.ciphers.count(0xF0), 1u);
    EXPECT_EQ(offered.ciphers[0xF0].first, cipherName(0xF0));
    EXPECT_EQ(offered.ciphers[0xF0].second, 7);  // AES: CBC, LRW and XTS
    CipherCrtLib library;
    for (const auto& [id, entry] : offered.ciphers) {
        CipherAlgorithmInfo info{};
        ASSERT_EQ(library.getAlgorithmInfo(uint32_t(id), &info, nullptr), 0);
        EXPECT_EQ((entry.second & 4) != 0, info.blockBytes == 16 && info.xtsKeyBytes != 0) << entry.first;
    }

    for (int32_t retired : {1, 2, 3}) EXPECT_EQ(offered.hashes.count(retired), 0u) << retired;
    EXPECT_FALSE(offered.hashes.empty());
    for (const auto& [id, entry] : offered.hashes) {
        int32_t digest = 0;
        ASSERT_EQ(hash_get_digest_size(&digest, id), 0);
        EXPECT_EQ(entry.second, digest);
        EXPECT_EQ(entry.first, pgp_GetHashName(uint32_t(id)));
    }

    EXPECT_EQ(tvm_tvc_creation_metadata(&offered, nullptr, onHash), EINVAL);
    ScopedMainThread mainThread;
    EXPECT_EQ(tvm_tvc_creation_metadata(&offered, onCipher, onHash), EDEADLK);
}

TEST(HeaderRestoreDiscard, MeetsNoHandleInThisBuild) {
    TVMTVCHeaderRestore* handle = nullptr;
    EXPECT_EQ(tvm_tvc_header_restore_discard(&handle), (TVMTVCResult{0, 0}));
    EXPECT_EQ(tvm_tvc_header_restore_discard(nullptr), (TVMTVCResult{1, EINVAL}));
    ScopedMainThread mainThread;
    EXPECT_EQ(tvm_tvc_header_restore_discard(&handle), (TVMTVCResult{1, EDEADLK}));
}

}  // namespace
