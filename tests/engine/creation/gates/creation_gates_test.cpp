#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <tuple>

#include "base/errors/platform_error.h"
#include "engine/creation/storage_creation_file.h"
#include "engine/creation/tvc_native_file_system.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/session/storage_creation_control.h"
#include "engine/session/storage_session.h"
#include "sector/tvc_sector_image_writer.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// "edition" when the call refused for the edition, the POSIX code otherwise.
std::string refusalOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const StorageBuildPolicyError& error) {
        return error.kind() == StorageBuildPolicyError::Kind::readOnlyEdition ? "edition" : "other policy";
    } catch (const PlatformError& error) {
        return "posix " + std::to_string(error.errorCode());
    } catch (...) {
        return "other";
    }
    return "none";
}

TEST(CreationGates, EveryEntryPointRefusesForTheEditionAndStagesNothing) {
    testing::TemporaryFolder folder;
    const std::string path = folder.path() + "/new.tvc";
    TVCStorageCreationOptions options(0xF0, 0xBC000004, 8, 256, false, "gate", {});
    StorageCreationControl control([](double) {});
    const uint8_t password[] = {'p', 'w'};
    const std::string edition = "edition";

    EXPECT_EQ(refusalOf([&] { StorageSession::create(path, "pw", 0, nullptr, false, nullptr); }), edition);
    EXPECT_EQ(refusalOf([&] { StorageSession::create(path, "pw", 64 << 20, &control, true, nullptr); }), edition);
    EXPECT_EQ(refusalOf([&] {
                  StorageSession::create(path, std::span<const uint8_t>(password), 64 << 20, options, {}, {}, &control,
                                         false, nullptr);
              }),
              edition);
    EXPECT_EQ(refusalOf([&] { StorageCreationFile(path, false, nullptr, std::nullopt, 0); }), edition);
    EXPECT_EQ(refusalOf([&] {
                  StorageSession::createFormatted(path, "pw", 64 << 20, TVCNativeFileSystem::fat, &options, {}, {},
                                                  &control, false, nullptr, TVCSectorImageWriter());
              }),
              edition);
    EXPECT_EQ(refusalOf([&] {
                  StorageSession::createFormatted(path, "pw", 64 << 20, TVCNativeFileSystem::apfs, nullptr, {}, {},
                                                  nullptr, false, nullptr, TVCSectorImageWriter());
              }),
              edition);
    // The argument check of the options variant comes before the edition's.
    EXPECT_EQ(refusalOf([&] {
                  StorageSession::create(path, std::span<const uint8_t>(password), 0, options, {}, {}, nullptr, false,
                                         nullptr);
              }),
              "posix " + std::to_string(EINVAL));
    {
        testing::ScopedMainThread mainThread;
        EXPECT_EQ(refusalOf([&] {
                      StorageSession::create(path, std::span<const uint8_t>(password), 64 << 20, options, {}, {},
                                             nullptr, false, nullptr);
                  }),
                  "posix " + std::to_string(EDEADLK));
        EXPECT_EQ(refusalOf([&] {
                      StorageSession::createFormatted(path, "pw", 64 << 20, TVCNativeFileSystem::fat, nullptr, {}, {},
                                                      nullptr, false, nullptr, TVCSectorImageWriter());
                  }),
                  "posix " + std::to_string(EDEADLK));
        // The password-only variant does not check the thread.
        EXPECT_EQ(refusalOf([&] { StorageSession::create(path, "pw", 0, nullptr, false, nullptr); }), edition);
    }
    EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{".", ".."}));
}

TEST(CreationGates, EngineCreationAndReadWriteOpenKeepTheirRefusals) {
    testing::TemporaryFolder folder;
    const std::string path = folder.path() + "/staged";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    TVCStorageCreationOptions options(0xF0, 0xBC000004, 8, 256, false, "", {});
    uint8_t random[256] = {};
    int32_t handle = 7;
    options.withEngineRecord([&](const TVMTVCCreationOptions& record) {
        EXPECT_EQ(tvm_tvc_file_create_public_keys(fd, 1 << 20, nullptr, 0, nullptr, 0, nullptr, 0, &record, random,
                                                  sizeof random, nullptr, nullptr, nullptr, &handle),
                  (TVMTVCResult{1, EROFS}));
        return 0;
    });
    EXPECT_EQ(handle, -1);
    handle = 7;
    EXPECT_EQ(tvm_tvc_file_open_key_files(fd, 0, nullptr, 0, nullptr, 0, nullptr, &handle), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(handle, -1);
    {
        testing::ScopedMainThread mainThread;
        EXPECT_EQ(tvm_tvc_file_create_public_keys(fd, 1 << 20, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, random,
                                                  sizeof random, nullptr, nullptr, nullptr, &handle),
                  (TVMTVCResult{1, EDEADLK}));
    }
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, 1);
    ::close(fd);
}

TEST(NativeFileSystem, SizeRulesAndNames) {
    using F = TVCNativeFileSystem;
    using N = TVCNativeFileSystems;
    const uint64_t MiB = 1 << 20, largest = (uint64_t(1) << 63) - (uint64_t(1) << 31);
    const std::tuple<F, uint64_t, bool> cases[] = {
        {F::automatic, 10 * MiB, true},
        {F::automatic, 10 * MiB - 512, false},
        {F::automatic, 15 * MiB, false},
        {F::automatic, 17 * MiB, false},
        {F::automatic, 17 * MiB + 512, true},
        {F::fat, 32768, true},
        {F::fat, 32768 - 512, false},
        {F::fat, uint64_t(1) << 43, true},
        {F::fat, (uint64_t(1) << 43) + 512, false},
        {F::exfat, MiB, true},
        {F::exfat, MiB + 1, false},
        {F::hfsPlus, 512 * 1024, true},
        {F::hfsPlus, largest, true},
        {F::hfsPlus, largest + 512, false},
        {F::journaledHFSPlus, 9 * MiB - 512, false},
        {F::hfsX, 4 * MiB, true},
        {F::apfs, 8 * MiB, true},
        {F::apfs, 8 * MiB + 512, false},
        {F::caseSensitiveAPFS, 8 * MiB + 4096, true},
    };
    for (auto [fileSystem, size, expected] : cases)
        EXPECT_EQ(N::supports(fileSystem, size), expected) << N::rawValue(fileSystem) << " " << size;
    EXPECT_EQ(N::diskutilPersonality(F::automatic), std::nullopt);
    EXPECT_EQ(N::diskutilPersonality(F::journaledHFSX), "Case-sensitive Journaled HFS+");
    for (F fileSystem : N::allCases) EXPECT_EQ(N::fromRaw(N::rawValue(fileSystem)), fileSystem);
    EXPECT_EQ(N::fromRaw("ntfs"), std::nullopt);
    EXPECT_EQ(N::fromRaw("hfsPlus"), F::hfsPlus);
    EXPECT_EQ(N::fromRaw("HFS+"), std::nullopt);
    for (F fileSystem : N::allCases) {
        EXPECT_FALSE(N::supports(fileSystem, 0));
        EXPECT_FALSE(N::supports(fileSystem, 512));
    }
    const std::pair<F, std::string_view> titles[] = {
        {F::automatic, "Automatic (FAT/exFAT)"},
        {F::fat, "MS-DOS (FAT)"},
        {F::exfat, "ExFAT"},
        {F::hfsPlus, "Mac OS Extended"},
        {F::journaledHFSPlus, "Mac OS Extended (Journaled)"},
        {F::hfsX, "Mac OS Extended (Case-sensitive)"},
        {F::journaledHFSX, "Mac OS Extended (Case-sensitive, Journaled)"},
        {F::apfs, "APFS"},
        {F::caseSensitiveAPFS, "APFS (Case-sensitive)"},
    };
    for (auto [fileSystem, title] : titles) EXPECT_EQ(N::title(fileSystem), title);
}

}  // namespace
}  // namespace tessarine
