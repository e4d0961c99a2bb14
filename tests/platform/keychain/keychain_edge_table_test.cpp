/*
 * Runs one ordered list of checks against three implementations of KeychainItems: the in-memory
 * one, the hand-over folder store and the Secret Service store, the last two behind
 * LiveKeychainItems, which picks a store by service name. The rows share one store and build on
 * what earlier rows left there, so their order is part of the test. Errors arrive in two ways:
 * write and add throw KeychainError, while read, exists and consume return a result with a status.
 * Smaller tests after the table cover the memory store's refusal switch, the error texts and the
 * routing by service name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/keychain/live_keychain_items.h"
#include "platform/keychain/secret_service_keychain_items.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/secret_service_fixture.h"

namespace tessarine {
namespace {

using testing::keychainBytes;
using testing::keychainText;

// Turns a throw into a value that EXPECT_EQ can compare; 0 stands for "nothing was thrown".
// Exceptions of other types pass through and fail the test that called it.
int32_t thrownStatus(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const KeychainError& error) {
        return error.status();
    }
    return 0;
}

// The tests rely on no order of accounts(), so both sides of a comparison are sorted first.
std::vector<std::string> sortedAccounts(KeychainItems& items, std::string_view service) {
    std::vector<std::string> names = items.accounts(service);
    std::sort(names.begin(), names.end());
    return names;
}

// The store's edge list, as one table every implementation passes. `service`
// and `other` are two services of the store under test; both start empty.
void runEdgeTable(KeychainItems& items, const std::string& service, const std::string& other) {
    // The length is given because the text holds a zero byte, at which the plain constructor would
    // stop: 5 letters, three bytes 00 01 ff, then 6 characters of " value" make 14. A store that
    // treats data as C strings or as UTF-8 fails on it.
    const KeychainData first = keychainBytes(std::string("first\0\x01\xff value", 14));
    const KeychainData second = keychainBytes("second value");
    struct Row {
        const char* name;
        std::function<void()> check;
    };
    // State runs through the rows: "a" stays from the overwrite row until the service is emptied,
    // "b" is added, refused and then taken by three rows in turn, and "empty" stays until the
    // emptying too. A new row must fit the counts around it. An ASSERT leaves just its own lambda,
    // so the rows after a failed one still run.
    const std::vector<Row> table = {
        {"an empty service has no items",
         [&] {
             EXPECT_EQ(items.count(service), 0);
             EXPECT_TRUE(items.accounts(service).empty());
         }},
        {"read, exists and consume of an absent item",
         [&] {
             EXPECT_EQ(items.read(service, "absent").status(), KeychainError::itemNotFound);
             auto exists = items.exists(service, "absent");
             ASSERT_TRUE(exists.ok());
             EXPECT_FALSE(exists.value());
             // The callback would accept, so the status shows that there was nothing to offer it.
             EXPECT_EQ(items.consume(service, "absent", [](const KeychainData&) { return true; }).status(),
                       KeychainError::itemNotFound);
         }},
        {"delete of an absent item does nothing",
         [&] {
             items.remove(service, "absent");
             // A service that was never written to takes the other path, removal without an
             // account, and must be as quiet.
             items.remove("com.ombrix.tessarinemount.never-used", std::nullopt);
             EXPECT_EQ(items.count(service), 0);
         }},
        {"write over an item replaces it and leaves one item",
         [&] {
             items.write(service, "a", first);
             items.write(service, "a", second);
             auto read = items.read(service, "a");
             ASSERT_TRUE(read.ok());
             EXPECT_EQ(read.value(), second);
             // The count is exact because the rows before this one left the service empty; a
             // second item for the same account would make it 2.
             EXPECT_EQ(items.count(service), 1);
             EXPECT_EQ(sortedAccounts(items, service), std::vector<std::string>{"a"});
             auto exists = items.exists(service, "a");
             ASSERT_TRUE(exists.ok());
             EXPECT_TRUE(exists.value());
         }},
        {"add over an item fails with -25299 and keeps the old data",
         [&] {
             items.add(service, "b", first);
             EXPECT_EQ(thrownStatus([&] { items.add(service, "b", second); }), KeychainError::duplicateItem);
             auto read = items.read(service, "b");
             ASSERT_TRUE(read.ok());
             EXPECT_EQ(read.value(), first);
         }},
        {"a refused consume keeps the item",
         [&] {
             // Filled by the callback, to prove that it was shown the real data before it refused.
             KeychainData seen;
             auto refused = items.consume(service, "b", [&](const KeychainData& data) {
                 seen = data;
                 return false;
             });
             // A refusal has the same status as an absent item, so a caller can't tell the two
             // apart by status.
             EXPECT_EQ(refused.status(), KeychainError::itemNotFound);
             EXPECT_EQ(seen, first);
             auto read = items.read(service, "b");
             ASSERT_TRUE(read.ok());
             EXPECT_EQ(read.value(), first);
         }},
        {"an accepted consume takes the item",
         [&] {
             auto taken = items.consume(service, "b", [](const KeychainData&) { return true; });
             ASSERT_TRUE(taken.ok());
             EXPECT_EQ(taken.value(), first);
             EXPECT_EQ(items.read(service, "b").status(), KeychainError::itemNotFound);
             // The second consume finds nothing, which shows that the first one removed the item
             // as well as returning it.
             EXPECT_EQ(items.consume(service, "b", [](const KeychainData&) { return true; }).status(),
                       KeychainError::itemNotFound);
         }},
        {"an empty value is an item",
         [&] {
             // A result that is ok with no bytes must stay distinct from itemNotFound.
             items.add(service, "empty", {});
             auto read = items.read(service, "empty");
             ASSERT_TRUE(read.ok());
             EXPECT_TRUE(read.value().empty());
         }},
        {"delete without account empties that service only",
         [&] {
             // The item in the other service is the control: it has to survive the removal below,
             // which gives no account.
             items.write(other, "kept", second);
             items.write(service, "c", first);
             items.remove(service, std::nullopt);
             EXPECT_EQ(items.count(service), 0);
             EXPECT_TRUE(items.accounts(service).empty());
             // "a" dates from the overwrite row, so the removal also covers items that this row
             // didn't write.
             EXPECT_EQ(items.read(service, "a").status(), KeychainError::itemNotFound);
             auto kept = items.read(other, "kept");
             ASSERT_TRUE(kept.ok());
             EXPECT_EQ(kept.value(), second);
             EXPECT_EQ(items.count(other), 1);
             items.remove(other, "kept");
             EXPECT_EQ(items.count(other), 0);
         }},
        {"accounts of unusual forms come back as they were",
         [&] {
             // Names that break a store which uses them raw: "/" and ".." would lead to other
             // folders, "%41" would come back as "A" after one decoding too many, and the last has
             // 305 characters, more than the 255 bytes a Linux file name usually may have. The
             // empty account is a valid name too.
             const std::vector<std::string> accounts = {"/Users/someone/My Storage.tvc",
                                                        "..",
                                                        ".",
                                                        "",
                                                        "%41",
                                                        "=",
                                                        "#x",
                                                        "0C1E6E0A-4B9E-4E5C-9A8B-2D8F3E1C0B7A",
                                                        std::string(300, 'x') + "/long"};
             // The data is derived from the account, "%41" giving "%41!" and the empty one "!", so
             // two accounts that share one slot show up as wrong data.
             for (const auto& account : accounts) items.write(service, account, keychainBytes(account + "!"));
             std::vector<std::string> expected = accounts;
             std::sort(expected.begin(), expected.end());
             EXPECT_EQ(sortedAccounts(items, service), expected);
             for (const auto& account : accounts) {
                 auto read = items.read(service, account);
                 ASSERT_TRUE(read.ok()) << account;
                 EXPECT_EQ(keychainText(read.value()), account + "!");
             }
             items.remove(service, std::nullopt);
             EXPECT_EQ(items.count(service), 0);
         }},
    };
    for (const Row& row : table) {
        // Adds the row's name to failures inside the lambda, whose line alone wouldn't say which
        // state the store was in.
        SCOPED_TRACE(row.name);
        row.check();
    }
}

TEST(KeychainEdgeTable, MemoryItems) {
    MemoryKeychainItems items;
    runEdgeTable(items, "com.ombrix.tessarinemount.mount-token", "com.ombrix.tessarinemount.other");
}

TEST(KeychainEdgeTable, HandOverStoreOnTmpfs) {
    testing::KeychainTempDir temp;
    // The test makes just the temporary folder, whose length is the number passed here;
    // "tessarine/keychain" is left to the store. The permission check at the end therefore sees
    // the mode that the store gave its folder, which must be 0700.
    auto store = std::make_shared<HandOverKeychainItems>(temp.path() + "/tessarine/keychain", temp.path().size());
    // The lasting side refuses writes, so an item sent to it by mistake throws out of the table at
    // the first write or add.
    LiveKeychainItems items(store, std::make_shared<MemoryKeychainItems>(/*failWrites=*/true));
    runEdgeTable(items, "com.ombrix.tessarinemount.mount-token", "com.ombrix.tessarinemount.container-registration");
    // The hand-over services never reached the lasting store.
    EXPECT_EQ(std::filesystem::status(temp.path() + "/tessarine/keychain").permissions(),
              std::filesystem::perms::owner_all);
}

TEST(KeychainEdgeTable, SecretService) {
    testing::TestSecretService secrets;
    // A machine that can't run the service skips the test, while a service that should have
    // started and didn't fails it.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::ScopedEnvironment environment;
    // Set before the store is built, so that a search for the session bus finds the test's own bus
    // and not that of the logged-in user.
    environment.set("DBUS_SESSION_BUS_ADDRESS", secrets.busAddress().c_str());
    testing::KeychainTempDir temp;
    auto handOver = std::make_shared<HandOverKeychainItems>(temp.path() + "/keychain", temp.path().size());
    LiveKeychainItems items(handOver, std::make_shared<SecretServiceKeychainItems>());
    // Both names must be lasting services; with another name the table would run against the
    // hand-over folder and prove nothing about the Secret Service.
    runEdgeTable(items, "com.ombrix.tessarinemount.saved-password", "com.ombrix.tessarinemount.restore-on-launch");
    // Lasting secrets never touch the hand-over store.
    EXPECT_FALSE(std::filesystem::exists(temp.path() + "/keychain/com.ombrix.tessarinemount.saved-password"));
}

TEST(KeychainEdgeTable, FailWritesRejectsWritesAndStillDeletes) {
    MemoryKeychainItems items;
    const std::string service = "com.ombrix.tessarinemount.mount-token";
    items.write(service, "kept", keychainBytes("old"));
    // Switched on after the first write, which would otherwise be refused as well.
    items.failWrites = true;
    EXPECT_EQ(thrownStatus([&] { items.write(service, "kept", keychainBytes("new")); }),
              KeychainError::interactionNotAllowed);
    EXPECT_EQ(thrownStatus([&] { items.add(service, "other", keychainBytes("new")); }),
              KeychainError::interactionNotAllowed);
    EXPECT_EQ(keychainText(items.read(service, "kept").value()), "old");
    // The refused add must leave no trace, not even an empty item.
    EXPECT_FALSE(items.exists(service, "other").value());
    items.remove(service, "kept");
    EXPECT_EQ(items.read(service, "kept").status(), KeychainError::itemNotFound);
}

TEST(KeychainErrorText, StatusesAndUnknown) {
    // A status without a text of its own gets the word "unknown", and what() must give the same
    // string as description().
    EXPECT_EQ(KeychainError(-99999).description(), "keychain error -99999: unknown");
    EXPECT_STREQ(KeychainError(-99999).what(), "keychain error -99999: unknown");
    // The text is split at a computed prefix, for -25300 "keychain error -25300: " with 23
    // characters. What follows must be neither empty nor "unknown", so the wording is free to
    // change but can't go missing.
    for (int32_t status : {0, -25300, -25299, -25308, -26275}) {
        std::string text = KeychainError(status).description();
        std::string prefix = "keychain error " + std::to_string(status) + ": ";
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_NE(text.substr(prefix.size()), "unknown") << status;
        EXPECT_FALSE(text.substr(prefix.size()).empty());
    }
    EXPECT_EQ(KeychainError(-25300), KeychainError(-25300));
    EXPECT_FALSE(KeychainError(-25300) == KeychainError(-25299));
}

// A service counts as lasting when its whole name is the prefix plus one of the known kinds.
TEST(KeychainRouting, LastingServicesGoToTheSecretService) {
    for (const char* kind : {"saved-password", "restore-on-launch", "cloud-credentials", "disconnected-clouds",
                             "cloud-account", "google-sign-in"})
        EXPECT_TRUE(LiveKeychainItems::isLastingService(std::string(keychainServicePrefix) + kind)) << kind;
    // Near misses: a known name with ".x" behind it, a kind without the prefix, a kind under a
    // foreign prefix, and the prefix with no kind. Matching by beginning or by ending would let
    // one of them through.
    for (const char* service : {"com.ombrix.tessarinemount.mount-token", "com.ombrix.tessarinemount.saved-password.x",
                                "saved-password", "org.example.saved-password", "com.ombrix.tessarinemount."})
        EXPECT_FALSE(LiveKeychainItems::isLastingService(service)) << service;
}

}  // namespace
}  // namespace tessarine
