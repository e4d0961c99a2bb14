/*
 * Changes the password of a real container through the default engine and a Secret Service started
 * for the test. It creates the container, saves its password under the old fingerprint and runs
 * the change, then opens the container with both passwords and reads the moved record with a
 * separate program.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/ui/storagekeys/live_storage_password_hooks.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/secret_service_keychain.h"

namespace tessarine {
namespace {

template <class Work>
void offTheMainActor(Work work) {
    std::exception_ptr failure;
    // An exception leaving a thread's function would end the process, so it is stored here and
    // rethrown to the caller after the join.
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// Whether the storage opens with `password`; rethrows every other failure.
bool opensWith(const std::string& path, const std::string& password) {
    bool opened = false;
    offTheMainActor([&] {
        try {
            StorageSession(path, password, true).close();
            // Reached only when both opening and closing succeeded.
            opened = true;
        } catch (const StorageError& error) {
            // Only a wrong password counts as "does not open". Anything else passes through
            // offTheMainActor to the test, so a damaged file cannot look like a refused password.
            if (error.kind() != StorageError::Kind::invalidPassword) throw;
        }
    });
    return opened;
}

// The default change over the built engine and a Secret Service of the
// test's own: the container takes the new password and its saved password
// follows it to the new fingerprint, as another client of the service sees.
TEST(StoragePasswordRealEngine, AChangeRewritesTheContainerAndMovesItsSavedPassword) {
    testing::TestSecretService secrets;
    // A missing prerequisite skips the test, whereas a service that failed to start makes it fail.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    const std::string secretTool = testing::findProgram("secret-tool");
    if (secretTool.empty()) GTEST_SKIP() << "secret-tool is not installed";
    testing::SecretServiceKeychain keychain(secrets);

    testing::FakeManager manager;
    const std::string path = manager.folder.path() + "/real.tvc";
    // 10u << 20 is 10 × 1,048,576 = 10,485,760. The session is closed at once, so the change finds
    // no open one.
    offTheMainActor([&] { StorageSession::create(path, "first-pass", 10u << 20, nullptr, false, nullptr)->close(); });
    const Uuid before = StorageFileFingerprint(path).identifier();
    SavedPasswordStore::save("first-pass", before, "real.tvc", path);

    // No engine is passed, so the hooks use their default.
    LiveStoragePasswordHooks hooks(*manager.manager);
    ASSERT_FALSE(testing::failureOf(hooks.changePassword(StorageURL::fileURL(path), "first-pass", "second-pass")));

    EXPECT_TRUE(opensWith(path, "second-pass"));
    EXPECT_FALSE(opensWith(path, "first-pass"));
    const Uuid after = StorageFileFingerprint(path).identifier();
    ASSERT_FALSE(after == before);
    EXPECT_FALSE(SavedPasswordStore::hasPassword(before));

    std::string record;
    // Looking the record up by the new fingerprint from another process proves that it reached the
    // service itself.
    ASSERT_EQ(testing::runWithEnvironment(
                  {secretTool, "lookup", "service", std::string(SavedPasswordStore::service), "account", after.text()},
                  secrets.environment(), "", &record),
              0);
    const nlohmann::json stored = nlohmann::json::parse(record);
    EXPECT_EQ(stored.at("password"), "second-pass");
    EXPECT_EQ(stored.at("version"), 1);
    EXPECT_EQ(stored.at("displayName"), "real.tvc");
    EXPECT_EQ(stored.at("sourceDescription"), path);
}

}  // namespace
}  // namespace tessarine
