/*
 * Drives the live hidden-creation hooks over a recording engine and checks what reaches that
 * engine, in which order and with which descriptors open. Each test starts from a fresh 1 MiB
 * container file in its own folder. An inspection yields the file's access, and the creation tests
 * hand that access back as the expected one, so they inspect first. The recorder appends over all
 * calls of a test, so a test clears its lists before looking at a later call alone.
 */
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/ui/storagekeys/live_storage_hidden_creation_hooks.h"
#include "engine/interface/errors/storage_error.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using HiddenCredential = StorageHiddenCredential;

// The files under `folder` this process holds open (the pool's own
// descriptors come and go with its threads).
std::vector<std::string> openFilesUnder(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can close between the listing and this read. The error_code overload then
        // gives an empty path, which does not start with the folder, where the other overload
        // would throw.
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind(folder, 0) == 0) names.push_back(target);
    }
    return names;
}

// F_GETFD only reads the descriptor's flags and fails with EBADF for a number that is not open, so
// the probe changes nothing.
bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// An engine that records what reaches it; the creation rewrites the file's
// first 4096 bytes, as a new key block does.
struct RecordingHiddenEngine {
    std::vector<std::string> passwords;
    std::vector<size_t> keyCounts;
    size_t publicKeys = 0;
    bool descriptorsOpen = true;
    int accessMode = -1;
    uint64_t size = 0;
    TVCNativeFileSystem fileSystem = TVCNativeFileSystem::automatic;
    std::function<void()> duringInspection;
    std::exception_ptr failure;
    std::vector<std::string> mountPasswords;
    std::optional<LocalMountRequest> mounted;

    // Notes one engine call: the named credentials first, then the protecting ones in the order
    // given. A creation with one protecting entry adds three passwords: main, added, protecting.
    // The pointers refer to the caller's credentials and are not kept after the call.
    void take(int fd, std::vector<const TVCCredential*> named, std::span<const TVCCredential> protecting) {
        // F_GETFL returns the access mode mixed with the status flags; the mask leaves a value
        // that compares equal to O_RDONLY or O_RDWR.
        accessMode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
        for (const TVCCredential& credential : protecting) named.push_back(&credential);
        for (const TVCCredential* credential : named) {
            passwords.push_back(credential->password);
            keyCounts.push_back(credential->keyFileDescriptors.size());
            // The &= makes the flag stick: one closed key descriptor leaves it false for the rest
            // of the test.
            for (int32_t key : credential->keyFileDescriptors) descriptorsOpen &= isOpenDescriptor(key);
        }
    }

    // The engine over this recorder, which outlives it.
    std::shared_ptr<const StorageHiddenEngine> engine() { return std::make_shared<Engine>(*this); }

private:
    class Engine final : public StorageHiddenEngine {
    public:
        explicit Engine(RecordingHiddenEngine& recorder) : r_(recorder) {}

        TVCHiddenCreationInfo inspect(int fd, const TVCCredential& main, std::span<const TVCCredential> protecting,
                                      const TVCSectorOpenCancellation*) const override {
            r_.take(fd, {&main}, protecting);
            // Runs after the recording and while the hooks wait for the engine, so a test can
            // change the container in the middle of an inspection.
            if (r_.duringInspection) r_.duringInspection();
            if (r_.failure) std::rethrow_exception(r_.failure);
            // The second value is the maximumSize the first test reads back: 64 << 20, or 67108864
            // bytes.
            return TVCHiddenCreationInfo{0, 64 << 20, 10 << 20, 0, 512};
        }
        void create(int fd, const TVCCredential& main, const TVCCredential& added,
                    std::span<const TVCCredential> protecting, uint64_t bytes, TVCNativeFileSystem chosen,
                    std::span<const int32_t> keys) const override {
            r_.take(fd, {&main, &added}, protecting);
            r_.size = bytes;
            r_.fileSystem = chosen;
            r_.publicKeys = keys.size();
            for (int32_t key : keys) r_.descriptorsOpen &= isOpenDescriptor(key);
            // Thrown before the write, so a creation set to fail leaves the container's bytes as
            // they were.
            if (r_.failure) std::rethrow_exception(r_.failure);
            // The container is filled with 'c', so a block of 'k' surely alters its start. A short
            // write counts as a failure too.
            const std::string block(4096, 'k');
            if (::pwrite(fd, block.data(), block.size(), 0) != ssize_t(block.size())) throw std::runtime_error("write");
        }
        // Awaits nothing; the request is moved into the recorder so that a test can read it after
        // the coroutine has ended.
        QCoro::Task<> mount(VolumeManager&, LocalMountRequest request) const override {
            r_.mounted = std::move(request);
            co_return;
        }

    private:
        RecordingHiddenEngine& r_;
    };
};

struct CaughtInspection {
    std::optional<StorageHiddenInspection> inspection;
    std::exception_ptr failure;
};

// Turns the outcome into a value: when the task ends, either the inspection or the failure is set,
// never both. The test can then look at a failure without a try block of its own.
QCoro::Task<CaughtInspection> caughtInspection(QCoro::Task<StorageHiddenInspection> task) {
    CaughtInspection caught;
    try {
        caught.inspection = co_await std::move(task);
    } catch (...) {
        caught.failure = std::current_exception();
    }
    co_return caught;
}

class StorageHiddenCreationOperationsTest : public ::testing::Test {
protected:
    StorageHiddenCreationOperationsTest() : keychain_(items_) {
        path_ = folder_.path() + "/Work.tvc";
        // The temporary stream is closed at the end of this statement, so the full 1048576 bytes
        // are in the file before a test opens it.
        std::ofstream(path_, std::ios::binary) << std::string(1 << 20, 'c');
    }
    // Writes a small file holding its own name and returns the capability for it. The value is
    // read only after the join, so it needs no lock; an exception leaving the thread would end the
    // process.
    TVCKeyFileCapability keyFile(const std::string& name) {
        const std::string path = folder_.path() + "/" + name;
        std::ofstream(path) << name;
        std::optional<TVCKeyFileCapability> made;
        std::thread([&] { made = StorageKeyFileSelection::make(path).capability; }).join();
        return *made;
    }
    CaughtInspection inspect(std::optional<StorageSourceAccess> expected, HiddenCredential main,
                             std::vector<HiddenCredential> protecting) {
        // The hooks live until waitFor has run the task to its end, so the task cannot outlast
        // them.
        LiveStorageHiddenCreationHooks hooks(engine_.engine());
        QCoro::Task<CaughtInspection> caught = caughtInspection(
            hooks.inspect(StorageURL::fileURL(path_), std::move(expected), std::move(main), std::move(protecting),
                          std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt)));
        return QCoro::waitFor(std::move(caught));
    }

    testing::VolumeTestFolder folder_;
    std::string path_;
    // Declared before keychain_, whose constructor takes it; members are initialised in the order
    // of declaration.
    std::shared_ptr<MemoryKeychainItems> items_ = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain_;
    RecordingHiddenEngine engine_;
};

TEST_F(StorageHiddenCreationOperationsTest, AnInspectionPassesTheMainThenTheProtectedCredentialsInOrder) {
    const CaughtInspection caught =
        inspect(std::nullopt, {"main-pass", {keyFile("main.key")}, {}},
                {{"first", {keyFile("a.key"), keyFile("b.key")}, {}}, {"second", {keyFile("c.key")}, {}}});
    ASSERT_FALSE(caught.failure);
    EXPECT_EQ(engine_.passwords, (std::vector<std::string>{"main-pass", "first", "second"}));
    // One count for each credential, in the order of the passwords: main has one key file, first
    // has two, second has one.
    EXPECT_EQ(engine_.keyCounts, (std::vector<size_t>{1, 2, 1}));
    EXPECT_TRUE(engine_.descriptorsOpen);
    EXPECT_EQ(engine_.accessMode, O_RDONLY);
    EXPECT_EQ(caught.inspection->info.maximumSize, uint64_t(64) << 20);
    EXPECT_EQ(caught.inspection->access.path, path_);
    // Both the container and the key files have to be closed once the inspection has ended.
    EXPECT_TRUE(openFilesUnder(folder_.path()).empty());

    // The same file inspected again with that access as expected passes.
    EXPECT_FALSE(inspect(caught.inspection->access, {"main-pass", {}, {}}, {}).failure);
}

TEST_F(StorageHiddenCreationOperationsTest, AFileChangedAroundTheEngineIsRefusedAsChanged) {
    const CaughtInspection first = inspect(std::nullopt, {"main-pass", {}, {}}, {});
    ASSERT_FALSE(first.failure);
    // Touched while the engine looked at it.
    engine_.duringInspection = [this] { std::ofstream(path_, std::ios::app) << "more"; };
    const CaughtInspection during = inspect(std::nullopt, {"main-pass", {}, {}}, {});
    ASSERT_TRUE(during.failure);
    EXPECT_THROW(std::rethrow_exception(during.failure), StorageSourceAccessError);
    // Changed since the first inspection: refused before the engine.
    engine_.duringInspection = nullptr;
    // Emptied so that the list, still empty at the end, shows that the refusal came before the
    // engine was called.
    engine_.passwords.clear();
    const CaughtInspection after = inspect(first.inspection->access, {"main-pass", {}, {}}, {});
    ASSERT_TRUE(after.failure);
    try {
        std::rethrow_exception(after.failure);
    } catch (const StorageSourceAccessError& error) {
        EXPECT_EQ(error.kind(), StorageSourceAccessError::Kind::changed);
    }
    EXPECT_TRUE(engine_.passwords.empty());
    EXPECT_TRUE(openFilesUnder(folder_.path()).empty());
}

TEST_F(StorageHiddenCreationOperationsTest, ACreationPassesEverythingAndForgetsBothSavedPasswords) {
    const CaughtInspection found = inspect(std::nullopt, {"main-pass", {}, {}}, {});
    ASSERT_FALSE(found.failure);
    engine_.passwords.clear();
    engine_.keyCounts.clear();
    // Taken before the creation, because the identifier is expected to change once the engine has
    // rewritten the first 4096 bytes.
    const Uuid oldFingerprint = StorageFileFingerprint(path_).identifier();
    SavedPasswordStore::save("main-pass", oldFingerprint, "Work.tvc", path_);
    int notifications = 0;
    // Added after the save, so that the count of 2 covers what the creation changes.
    const uint64_t observer = SavedPasswordStore::addChangeObserver([&] { ++notifications; });

    LiveStorageHiddenCreationHooks hooks(engine_.engine());
    const std::exception_ptr failure = testing::failureOf(hooks.createWithCertificate(
        StorageURL::fileURL(path_), found.inspection->access, {"main-pass", {keyFile("main.key")}, {}},
        {"hidden-pass", {}, {}}, {{"kept", {keyFile("kept.key")}, {}}}, 32 << 20, TVCNativeFileSystem::exfat,
        keyFile("part.cer")));
    // Removed before the first ASSERT: that macro returns from the test on failure, and the
    // observer would keep a reference to the dead local counter.
    SavedPasswordStore::removeChangeObserver(observer);
    ASSERT_FALSE(failure);
    EXPECT_EQ(engine_.passwords, (std::vector<std::string>{"main-pass", "hidden-pass", "kept"}));
    // The certificate is not among these counts; it arrives separately as the single public key.
    EXPECT_EQ(engine_.keyCounts, (std::vector<size_t>{1, 0, 1}));
    EXPECT_EQ(engine_.publicKeys, 1u);
    EXPECT_EQ(engine_.size, uint64_t(32) << 20);
    EXPECT_EQ(engine_.fileSystem, TVCNativeFileSystem::exfat);
    EXPECT_EQ(engine_.accessMode, O_RDWR);
    EXPECT_TRUE(engine_.descriptorsOpen);
    EXPECT_TRUE(openFilesUnder(folder_.path()).empty());
    const Uuid newFingerprint = StorageFileFingerprint(path_).identifier();
    ASSERT_FALSE(newFingerprint == oldFingerprint);
    EXPECT_FALSE(SavedPasswordStore::hasPassword(oldFingerprint));
    EXPECT_EQ(notifications, 2);
}

TEST_F(StorageHiddenCreationOperationsTest, AFailedCreationLeavesTheSavedPasswordAndTheFile) {
    const CaughtInspection found = inspect(std::nullopt, {"main-pass", {}, {}}, {});
    ASSERT_FALSE(found.failure);
    const Uuid fingerprint = StorageFileFingerprint(path_).identifier();
    SavedPasswordStore::save("main-pass", fingerprint, "Work.tvc", path_);
    // Set only after the inspection, because the recording engine throws it from inspect as well.
    engine_.failure = std::make_exception_ptr(StorageError::invalidPassword());
    LiveStorageHiddenCreationHooks hooks(engine_.engine());
    EXPECT_TRUE(
        testing::failureOf(hooks.create(StorageURL::fileURL(path_), found.inspection->access, {"main-pass", {}, {}},
                                        {"hidden-pass", {}, {}}, {}, 32 << 20, TVCNativeFileSystem::automatic)));
    EXPECT_TRUE(SavedPasswordStore::hasPassword(fingerprint));
    EXPECT_TRUE(StorageFileFingerprint(path_).identifier() == fingerprint);
}

TEST_F(StorageHiddenCreationOperationsTest, TheMountPassesPasswordAndKeyFilesWithoutPrivateKeysForWriting) {
    testing::FakeManager manager;
    LiveStorageHiddenCreationHooks hooks(engine_.engine());
    // The credential holds one key file and one private key; only the key file may turn up in the
    // mount request.
    ASSERT_FALSE(testing::failureOf(hooks.mount(*manager.manager, StorageURL::fileURL(path_),
                                                {"hidden-pass", {keyFile("a.key")}, {keyFile("private.p12")}})));
    // An ASSERT, because the lines below read through the optional.
    ASSERT_TRUE(engine_.mounted);
    EXPECT_EQ(engine_.mounted->password, "hidden-pass");
    EXPECT_EQ(engine_.mounted->path, path_);
    EXPECT_EQ(engine_.mounted->keyFiles.size(), 1u);
    EXPECT_TRUE(engine_.mounted->privateKeys.empty());
    EXPECT_FALSE(engine_.mounted->readOnly);
    EXPECT_FALSE(engine_.mounted->headerBackup);
    EXPECT_FALSE(engine_.mounted->expectedSource);
}

// Calls the helper directly on the thread that runs the test. It has to throw EDEADLK before it
// reaches the callback, so ran stays false.
TEST_F(StorageHiddenCreationOperationsTest, TheVettedDescriptorRefusesTheMainThread) {
    bool ran = false;
    try {
        withVettedContainerDescriptor(StorageURL::fileURL(path_), std::nullopt, false,
                                      [&](int, const StorageSourceAccess&) { ran = true; });
        ADD_FAILURE() << "the main thread was not refused";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EDEADLK);
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tessarine
