/*
 * Opens a real container through preflightStorageFile and compares the outcome text for right and
 * wrong credentials, a symbolic link and a missing path. The container is made once, by a
 * function-local static, and an exception during its making is kept as text that the test asserts
 * on before anything else. Creation and preflight each run on a thread of their own, joined before
 * its result is read, so the strings they fill need no lock. Descriptor counts taken around the
 * preflights show that none stays open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/volumes/preflight_storage_file.h"
#include "base/errors/platform_error.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

// The iterator's own descriptor is counted too, in every call alike, so only a comparison of two
// counts means anything.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A container that opens only with its password and one key file, made once.
class KeyFileContainer {
public:
    static const KeyFileContainer& shared() {
        static KeyFileContainer container;
        return container;
    }
    std::string path;
    std::string keyFile;
    std::string otherKeyFile;
    std::string failure;

private:
    // The folder is ready before the body runs, so the three paths can be built from it although
    // they are declared ahead of it.
    KeyFileContainer() : folder_("/dev/shm") {
        path = folder_.path() + "/keyed.tvc";
        keyFile = folder_.path() + "/key.bin";
        otherKeyFile = folder_.path() + "/other.bin";
        std::ofstream(keyFile, std::ios::binary) << std::string(64, 'k');
        std::ofstream(otherKeyFile, std::ios::binary) << std::string(64, 'o');
        // An exception that left the thread's function would end the whole process, so it is
        // caught inside and kept as text.
        std::thread maker([this] {
            try {
                const int key = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC);
                const std::string password = "correct horse";
                const TVCStorageCreationOptions options(0xF0, 0xBC000004, 128, 256, false, "", {});
                StorageSession::create(
                    path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
                    16u << 20, options, {key}, {}, nullptr, false, nullptr)
                    ->close();
                ::close(key);
            } catch (const std::exception& error) {
                failure = describeError(error);
            }
        });
        maker.join();
    }
    testing::VolumeTestFolder folder_;
};

// The preflight's outcome off the main thread: "ok" or the error's text.
std::string preflight(const std::string& path, const std::string& password, const std::vector<std::string>& keyFiles,
                      bool readOnly) {
    std::string outcome;
    // The lambda borrows the arguments and the outcome by reference; they outlive it because the
    // join comes before the return.
    std::thread worker([&] {
        try {
            // Local to the try block, so the capabilities are destroyed before the thread ends and
            // before the caller counts descriptors again. An exception while making one becomes
            // the outcome as well.
            std::vector<TVCKeyFileCapability> capabilities;
            for (const std::string& keyFile : keyFiles)
                capabilities.push_back(TVCKeyFileCapability::fromSelectedPath(keyFile));
            preflightStorageFile(StorageURL::fileURL(path), path, password, capabilities, {}, readOnly);
            outcome = "ok";
        } catch (const std::exception& error) {
            outcome = describeError(error);
        }
    });
    worker.join();
    return outcome;
}

TEST(PreflightStorageFile, OpensWithTheKeyFilesAndLeavesNothingOpen) {
    const KeyFileContainer& container = KeyFileContainer::shared();
    ASSERT_TRUE(container.failure.empty()) << container.failure;
    testing::VolumeTestFolder folder;
    const std::string link = folder.path() + "/link.tvc";
    std::filesystem::create_symlink(container.path, link);

    // Counted only after the shared container exists, so that its making cannot shift the number.
    const size_t before = openDescriptors();
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        EXPECT_EQ(preflight(container.path, "correct horse", {container.keyFile}, readOnly), "ok");
    }
    // Wrong credentials are the session's error.
    const std::string wrong = StorageError::invalidPassword().description();
    EXPECT_EQ(preflight(container.path, "correct horse", {container.otherKeyFile}, true), wrong);
    EXPECT_EQ(preflight(container.path, "wrong", {container.keyFile}, true), wrong);
    // A final symbolic link is not followed; a missing file is its open's error.
    EXPECT_EQ(preflight(link, "correct horse", {container.keyFile}, true), PlatformError::posix(ELOOP).description());
    EXPECT_EQ(preflight(folder.path() + "/missing.tvc", "correct horse", {container.keyFile}, true),
              PlatformError::posix(ENOENT).description());
    // Covers all six calls above, the two that succeed and the four that fail.
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tessarine
