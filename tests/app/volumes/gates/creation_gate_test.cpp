#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/runtime/error_texts.h"
#include "app/volumes/smb_write_policy.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using testing::FakeManager;

// In the localReader edition creation is refused before anything else is
// looked at: the destination's folder does not even exist.
TEST(CreationGate, LocalReaderRefusesBeforeAnyFileIsTouched) {
    FakeManager fixture;
    const std::string folder = fixture.folder.path() + "/missing";
    auto attempt = [&](uint64_t size, std::optional<TVCNativeFileSystem> fileSystem) -> QCoro::Task<std::string> {
        try {
            co_await fixture.manager->createStorage(StorageURL::fileURL(folder + "/new.tvc"), "password", size, nullptr,
                                                    std::nullopt, fileSystem.value_or(TVCNativeFileSystem::automatic));
        } catch (const StorageBuildPolicyError& error) {
            co_return error.kind() == StorageBuildPolicyError::Kind::readOnlyEdition ? "readOnlyEdition" : "other";
        } catch (const std::exception& error) {
            co_return std::string("unexpected: ") + error.what();
        }
        co_return "created";
    };
    // An archive with a file system of its own would be EINVAL in the full edition.
    EXPECT_EQ(QCoro::waitFor(attempt(16 << 20, std::nullopt)), "readOnlyEdition");
    EXPECT_EQ(QCoro::waitFor(attempt(0, TVCNativeFileSystem::exfat)), "readOnlyEdition");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);
    EXPECT_TRUE(fixture.manager->log().isEmpty());
    EXPECT_EQ(fixture.fake.count("noteRecent"), 0u);

    // Nor may the SMB write permission change, either way: the edition
    // refuses before the mounts are looked at or the flag is touched.
    for (bool value : {true, false}) {
        auto apply = [&]() -> QCoro::Task<bool> {
            try {
                co_await fixture.manager->applySMBWritePolicy(value);
            } catch (const StorageBuildPolicyError& error) {
                co_return error.kind() == StorageBuildPolicyError::Kind::networkStorageUnavailable;
            }
            co_return false;
        };
        EXPECT_TRUE(QCoro::waitFor(apply())) << value;
    }
    EXPECT_EQ(fixture.manager->defaults().boolValue(UserDefaults::kAllowSMBStorageWrites), std::nullopt);
    EXPECT_EQ(fixture.fake.count("scanModuleMounts"), 0u);
    EXPECT_FALSE(StorageOperationScope::smbSettingChangeInProgress);
    EXPECT_EQ(userFacingErrorText(StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable)),
              "Opening storages through SMB or another network filesystem is unavailable in this edition.");
}

}  // namespace
}  // namespace tessarine
