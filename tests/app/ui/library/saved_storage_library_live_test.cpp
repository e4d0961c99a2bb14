// The storage library over its live hooks: the user defaults file, file
// bookmarks on ext4, fingerprints, and a Secret Service of the test's own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QThread>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/ui/library/live_saved_storage_library_hooks.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/defaults/user_defaults.h"
#include "tests/support/scoped_file_system_type_name.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Awaits the task and hands back its outcome as data, so a test can check a failure after waitFor
// instead of catching it. On success the first half holds the value and the second is null; on a
// throw the first stays empty.
template <class T>
QCoro::Task<std::pair<std::optional<T>, std::exception_ptr>> liveOutcome(QCoro::Task<T> task) {
    std::pair<std::optional<T>, std::exception_ptr> outcome;
    try {
        outcome.first.emplace(co_await std::move(task));
    } catch (...) {
        outcome.second = std::current_exception();
    }
    co_return outcome;
}

// No error gives "", and a thrown object that is not a std::exception gives "?", so an unusual
// throw is never mistaken for success.
std::string liveErrorText(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    }
    return "?";
}

std::string liveFileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fingerprint, taken off the main thread as the edition requires.
Uuid liveFingerprint(const std::string& path) {
    // The launch policy is named because the default one may defer the work to get(), which would
    // run it on the calling thread. get() blocks until the worker is done and rethrows what it
    // threw.
    return std::async(std::launch::async, [path] { return StorageFileFingerprint(path).identifier(); }).get();
}

// Opened for reading as well as writing, since out alone would truncate the file. Of an 8192-byte
// storage only the first 4096 bytes change; its size and inode stay.
void writeStorageHead(const std::string& path, char fill) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string head(4096, fill);
    file.write(head.data(), std::streamsize(head.size()));
}

// Observes the library's changes while it lives.
class LiveChangeObserver {
public:
    explicit LiveChangeObserver(SavedStorageLibrary::Observer observer)
        : token_(SavedStorageLibrary::addChangeObserver(std::move(observer))) {}
    ~LiveChangeObserver() { SavedStorageLibrary::removeChangeObserver(token_); }
    // A copy would hold the same token, and its destructor would remove the observer a second
    // time.
    LiveChangeObserver(const LiveChangeObserver&) = delete;
    LiveChangeObserver& operator=(const LiveChangeObserver&) = delete;

private:
    uint64_t token_;
};

TEST(SavedStorageLibraryLive, KeepsTheListInTheDefaultsAndFollowsTheStorageHead) {
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    // A service that cannot run here skips the test above; one that should run but failed is an
    // error.
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    testing::TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string storage = folder.file("Vault.tvc");
    // The temporary stream closes at the end of this statement, so all 8192 bytes are written
    // before the library opens the file.
    std::ofstream(storage) << std::string(8192, 'a');
    const std::string defaultsFile = folder.file("defaults.json");
    SavedStorageLibrary library(
        std::make_unique<LiveSavedStorageLibraryHooks>(std::make_shared<UserDefaults>(defaultsFile)));

    int posts = 0;
    // Once false this stays false, so one post from another thread is enough to fail the check at
    // the end.
    bool postedOnMainThread = true;
    const LiveChangeObserver observer([&] {
        ++posts;
        postedOnMainThread = postedOnMainThread && QThread::currentThread() == qApp->thread();
    });
    // Runs the posts already queued for this thread before reading the count, which is a running
    // total for the whole test.
    const auto delivered = [&] {
        QCoreApplication::processEvents();
        return posts;
    };

    const auto added = QCoro::waitFor(liveOutcome(library.add(StorageURL::fileURL(storage), true)));
    ASSERT_FALSE(added.second) << liveErrorText(added.second);
    EXPECT_EQ(added.first, true);
    EXPECT_EQ(delivered(), 1);
    // A second UserDefaults on the same path shows what reached the file. With no value, "null"
    // parses to a JSON null of size 0, so the size check fails instead of the parser throwing.
    const nlohmann::json stored = nlohmann::json::parse(
        UserDefaults(defaultsFile).stringValue(SavedStorageLibrary::kDefaultsKey).value_or("null"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["lastKnownPath"], storage);
    const Uuid before = liveFingerprint(storage);
    EXPECT_EQ(stored[0]["passwordIdentifier"], before.text());

    // A rewritten head: a new identifier, stored once; the saved password
    // follows it.
    writeStorageHead(storage, 'b');
    const Uuid after = liveFingerprint(storage);
    // If the new head gave the same fingerprint, the checks below would pass without any refresh.
    ASSERT_NE(after, before);
    // Saved under the new identifier alone, so the listing finds a password only if it looks it up
    // by the refreshed identifier.
    SavedPasswordStore::save("secret", after, "Vault", storage);
    const auto listed = QCoro::waitFor(liveOutcome(library.items()));
    ASSERT_FALSE(listed.second) << liveErrorText(listed.second);
    ASSERT_EQ(listed.first->size(), 1u);
    EXPECT_TRUE(listed.first->front().hasSavedPassword);
    EXPECT_EQ(listed.first->front().url, StorageURL::fileURL(storage));
    EXPECT_EQ(nlohmann::json::parse(
                  *UserDefaults(defaultsFile).stringValue(SavedStorageLibrary::kDefaultsKey))[0]["passwordIdentifier"],
              after.text());
    // One post for the add and one for the stored identifier's refresh.
    EXPECT_EQ(delivered(), 2);

    // Nothing changed: nothing written, nothing posted.
    const std::string bytes = liveFileText(defaultsFile);
    const auto again = QCoro::waitFor(liveOutcome(library.items()));
    EXPECT_EQ(again.first, listed.first);
    EXPECT_EQ(liveFileText(defaultsFile), bytes);
    EXPECT_EQ(delivered(), 2);
    EXPECT_TRUE(postedOnMainThread);

    // Moved within its file system: found through its bookmark's file handle.
    if (::geteuid() != 0) return;
    // Reached only as root, because opening a file by its handle takes a privilege that ordinary
    // Linux users lack.
    const std::string moved = folder.file("Moved.tvc");
    // The new name is in the same folder, so the rename keeps the inode that the handle refers to.
    ASSERT_EQ(std::rename(storage.c_str(), moved.c_str()), 0);
    const auto followed = QCoro::waitFor(liveOutcome(library.items()));
    ASSERT_TRUE(followed.first && followed.first->size() == 1u) << liveErrorText(followed.second);
    EXPECT_EQ(followed.first->front().url, StorageURL::fileURL(moved));
    EXPECT_EQ(followed.first->front().lastKnownPath, moved);
    EXPECT_EQ(delivered(), 3);
}

TEST(SavedStorageLibraryLive, AStorageOnAnSMBShareIsRefusedByThisEdition) {
    // The refusal below belongs to this edition, so another one stops here.
    ASSERT_EQ(StorageBuildPolicy::edition(), Edition::localReader);
    testing::TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string storage = folder.file("Share.tvc");
    std::ofstream(storage) << std::string(8192, 'a');
    const std::string defaultsFile = folder.file("defaults.json");
    SavedStorageLibrary library(
        std::make_unique<LiveSavedStorageLibraryHooks>(std::make_shared<UserDefaults>(defaultsFile)));
    int posts = 0;
    const LiveChangeObserver observer([&] { ++posts; });

    // The comma expression sets the name and returns 0. While this object lives, the temporary
    // folder reports itself as smbfs, so the test needs no real share.
    const ScopedFileSystemTypeName smbfs([](int, std::string& name) { return name = "smbfs", 0; });
    const auto added = QCoro::waitFor(liveOutcome(library.add(StorageURL::fileURL(storage), true)));
    EXPECT_FALSE(added.first);
    const StorageBuildPolicyError refusal(StorageBuildPolicyError::Kind::networkStorageUnavailable);
    EXPECT_EQ(liveErrorText(added.second), refusal.what());
    // Drains the queue first, so that a post made in spite of the refusal would be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(posts, 0);
    // The key is absent altogether: the refused add did not even store an empty list.
    EXPECT_FALSE(UserDefaults(defaultsFile).stringValue(SavedStorageLibrary::kDefaultsKey));
}

}  // namespace
}  // namespace tessarine
