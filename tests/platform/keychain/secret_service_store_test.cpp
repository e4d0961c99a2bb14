/*
 * Tests the Secret Service store against a real service on a private bus. The fixture starts the
 * bus, points the environment at it and builds a LiveKeychainItems. Tests then compare what the
 * store does with what the command-line client secret-tool sees, and take the service away by
 * stopping the bus, locking the collection or giving no bus address. In those states calls that
 * can report an error must report interactionNotAllowed, and no secret may end up in a file
 * instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/keychain/live_keychain_items.h"
#include "platform/keychain/secret_service_keychain_items.h"
#include "platform/random/random_source.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/secret_service_fixture.h"

namespace tessarine {
namespace {

using testing::keychainBytes;
using testing::keychainText;

const std::string savedPasswords = "com.ombrix.tessarinemount.saved-password";

// Appends 16 random bytes as 32 hex digits, the high half of a byte first, so 0xa7 becomes "a7".
// The value is unique to the run, so a match in a file can't come from older data.
std::string uniqueSecret(const char* prefix) {
    unsigned char bytes[16];
    EXPECT_TRUE(randomBytes(bytes, sizeof bytes));
    std::string text = prefix;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

class SecretServiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may
        // use items_ without a check.
        if (!secrets_.skipReason().empty()) GTEST_SKIP() << secrets_.skipReason();
        ASSERT_TRUE(secrets_.failure().empty()) << secrets_.failure();
        environment_.set("DBUS_SESSION_BUS_ADDRESS", secrets_.busAddress().c_str());
        // "/runtime" has 8 characters, so the number is the length of the path up to and including
        // that folder; the rest, "/tessarine/keychain", belongs to the store.
        items_ = std::make_unique<LiveKeychainItems>(
            std::make_shared<HandOverKeychainItems>(secrets_.root() + "/runtime/tessarine/keychain",
                                                    secrets_.root().size() + 8),
            std::make_shared<SecretServiceKeychainItems>());
    }

    // Runs secret-tool in the environment of the test's service and gives back its exit status, 0
    // for success. The input is the secret for "store"; output may be null when nobody needs it.
    int secretTool(const std::vector<std::string>& arguments, const std::string& input, std::string* output) {
        std::vector<std::string> argv = {testing::findProgram("secret-tool")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::runWithEnvironment(argv, secrets_.environment(), input, output);
    }

    // Members are destroyed in reverse order: the store goes first, then the environment, and the
    // service last, so the store doesn't outlive its bus.
    testing::TestSecretService secrets_;
    testing::ScopedEnvironment environment_;
    std::unique_ptr<LiveKeychainItems> items_;
};

TEST_F(SecretServiceStoreTest, AnotherClientReadsAndWritesTheSameItems) {
    if (testing::findProgram("secret-tool").empty()) GTEST_SKIP() << "secret-tool is not installed";
    // Text that is UTF-8 (secret-tool prints only such values) with every
    // kind of byte that could be mangled on the way: controls, quotes,
    // multibyte characters, no final line feed.
    const std::string layerSecret =
        "{\"password\":\"p\xC3\xA4ss \x01\t\\\"w\xE2\x82\xAC"
        "rd\"}";
    items_->write(savedPasswords, "written-by-layer", keychainBytes(layerSecret));
    std::string looked;
    // The lookup names the two attributes by hand, which fixes "service" and "account" as the
    // names under which other programs find the items.
    ASSERT_EQ(secretTool({"lookup", "service", savedPasswords, "account", "written-by-layer"}, "", &looked), 0);
    EXPECT_EQ(looked, layerSecret);

    const std::string toolSecret = "stored by another client \xE2\x9C\x93";
    // Stored with a label that the layer wouldn't give. The read below must find the item by its
    // attributes alone.
    ASSERT_EQ(secretTool({"store", "--label=other client", "service", savedPasswords, "account", "written-by-tool"},
                         toolSecret, nullptr),
              0);
    auto read = items_->read(savedPasswords, "written-by-tool");
    ASSERT_TRUE(read.ok()) << read.error().description();
    EXPECT_EQ(keychainText(read.value()), toolSecret);

    std::vector<std::string> accounts = items_->accounts(savedPasswords);
    std::sort(accounts.begin(), accounts.end());
    // The extra parentheses keep the macro from taking the comma inside the braces as a separator
    // of arguments.
    EXPECT_EQ(accounts, (std::vector<std::string>{"written-by-layer", "written-by-tool"}));
    EXPECT_EQ(items_->count(savedPasswords), 2);

    // A write over the other client's item leaves one item, readable by both.
    items_->write(savedPasswords, "written-by-tool", keychainBytes("replaced"));
    // Would be 3 if the write had added an item beside the other client's instead of replacing it.
    EXPECT_EQ(items_->count(savedPasswords), 2);
    looked.clear();
    ASSERT_EQ(secretTool({"lookup", "service", savedPasswords, "account", "written-by-tool"}, "", &looked), 0);
    EXPECT_EQ(looked, "replaced");

    // Attributes travel as UTF-8 text: an account that is not is refused, never sent.
    const std::string notText = "bad\xff";
    // The byte ff occurs in no UTF-8 text. A write has to throw, whereas the lookups below may
    // simply say that no such item exists.
    EXPECT_THROW(items_->write(savedPasswords, notText, keychainBytes("x")), KeychainError);
    EXPECT_EQ(items_->read(savedPasswords, notText).status(), KeychainError::itemNotFound);
    EXPECT_FALSE(items_->exists(savedPasswords, notText).value());
    // The length 10 (3 + 1 + 6) keeps the zero byte in the name. A D-Bus string can't hold one,
    // and cutting the name to "nul" would ask for a different account.
    EXPECT_EQ(items_->read(savedPasswords, std::string("nul\0inside", 10)).status(), KeychainError::itemNotFound);

    // Binary values go through the layer unchanged.
    KeychainData binary(256);
    // Runs from 255 down to 0, so each byte value occurs once, and the zero comes last, where a
    // cut would show.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(255 - i);
    items_->write(savedPasswords, "binary", binary);
    auto binaryRead = items_->read(savedPasswords, "binary");
    ASSERT_TRUE(binaryRead.ok());
    EXPECT_EQ(binaryRead.value(), binary);
}

TEST_F(SecretServiceStoreTest, AnItemsLabelReadsAsWhatItIsAndItsAttributesStayAsLookedUp) {
    if (testing::findProgram("secret-tool").empty()) GTEST_SKIP() << "secret-tool is not installed";
    // The expected labels show the rule: under the application's prefix the rest of the service is
    // put in words and the account in brackets, so "sector-probe-password.v1" with "probe" reads
    // "sector probe password (probe)", without the version. A foreign service keeps its full name,
    // followed by the account.
    const struct {
        std::string service;
        std::string account;
        std::string label;
    } cases[] = {
        {savedPasswords, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427",
         "Tessarine Mount saved password (1B4E28BA-2FA1-11D2-883F-0016D3CCA427)"},
        {"com.ombrix.tessarinemount.sector-probe-password.v1", "probe",
         "Tessarine Mount sector probe password (probe)"},
        {"org.example.other", "someone", "org.example.other someone"},
    };
    // Used directly, without the routing of LiveKeychainItems, so that the cases reach the Secret
    // Service whatever their names are.
    SecretServiceKeychainItems secrets;
    for (const auto& c : cases) {
        secrets.write(c.service, c.account, keychainBytes("secret"));
        std::string found;
        ASSERT_EQ(secretTool({"search", "service", c.service, "account", c.account}, "", &found), 0);
        // The line feed pins the end of the label; a longer one would otherwise match too.
        EXPECT_NE(found.find("label = " + c.label + "\n"), std::string::npos) << found;
        // Another client finds it by the same attributes.
        std::string looked;
        ASSERT_EQ(secretTool({"lookup", "service", c.service, "account", c.account}, "", &looked), 0);
        EXPECT_EQ(looked, "secret");
        secrets.remove(c.service, c.account);
    }
}

TEST_F(SecretServiceStoreTest, WithTheBusStoppedEveryCallIsRefusedAndNoFileHoldsTheSecret) {
    const std::string kept = uniqueSecret("kept-");
    // Written while the bus still runs, so that the search at the end covers a secret that was
    // accepted as well as one that was refused.
    items_->write(savedPasswords, "kept", keychainBytes(kept));
    ASSERT_TRUE(items_->read(savedPasswords, "kept").ok());

    secrets_.stop();
    const std::string refused = uniqueSecret("refused-");
    // Gives the status of a thrown KeychainError, or 0 if the call went through.
    auto status = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const KeychainError& error) {
            return error.status();
        }
        return 0;
    };
    for (const char* kind :
         {"saved-password", "restore-on-launch", "cloud-credentials", "disconnected-clouds", "cloud-account"}) {
        const std::string service = std::string(keychainServicePrefix) + kind;
        SCOPED_TRACE(service);
        EXPECT_EQ(status([&] { items_->write(service, "kept", keychainBytes(refused)); }),
                  KeychainError::interactionNotAllowed);
        EXPECT_EQ(status([&] { items_->add(service, "new", keychainBytes(refused)); }),
                  KeychainError::interactionNotAllowed);
        EXPECT_EQ(items_->read(service, "kept").status(), KeychainError::interactionNotAllowed);
        EXPECT_EQ(items_->exists(service, "kept").status(), KeychainError::interactionNotAllowed);
        EXPECT_EQ(items_->consume(service, "kept", [](const KeychainData&) { return true; }).status(),
                  KeychainError::interactionNotAllowed);
        // Neither removal may throw, and the two queries below answer as for an empty store. A
        // caller who needs to tell "nothing there" from "not reachable" has to use read or exists.
        items_->remove(service, "kept");
        items_->remove(service, std::nullopt);
        EXPECT_EQ(items_->count(service), 0);
        EXPECT_TRUE(items_->accounts(service).empty());
    }
    // Neither secret is in any file of the test's home, runtime or data folders.
    EXPECT_EQ(testing::filesContaining(secrets_.root(), kept), std::vector<std::string>{});
    // Comparing with an empty list, not testing empty(), makes a failure print the paths of the
    // files.
    EXPECT_EQ(testing::filesContaining(secrets_.root(), refused), std::vector<std::string>{});
    // The hand-over store keeps working without the bus.
    items_->write("com.ombrix.tessarinemount.mount-token", "t", keychainBytes("token"));
    EXPECT_TRUE(items_->read("com.ombrix.tessarinemount.mount-token", "t").ok());
}

// Locks the service's default collection, as a screen lock would.
bool lockDefaultCollection(const std::string& address) {
    // A connection of its own to the given address, apart from the one the store under test uses.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection == nullptr) return false;
    // The end of the bus must not end the test process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    bool locked = false;
    // Lock needs an object path, so the alias "default" is resolved first. Both calls give up
    // after 5000 milliseconds.
    GVariant* alias =
        g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (alias != nullptr) {
        const gchar* path = nullptr;
        // "&o" borrows the string from the reply instead of copying it, so alias may be released
        // only after the Lock call has used the path.
        g_variant_get(alias, "(&o)", &path);
        const gchar* paths[] = {path};
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        // A reply is taken as success; the lists inside it aren't looked at.
        if (reply != nullptr) {
            locked = true;
            g_variant_unref(reply);
        }
        g_variant_unref(alias);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return locked;
}

TEST_F(SecretServiceStoreTest, ALockedCollectionIsRefusedWithoutPrompting) {
    // Has to come before the lock, for the checks below need an existing item that can't be
    // opened.
    items_->write(savedPasswords, "kept", keychainBytes("kept"));
    ASSERT_TRUE(lockDefaultCollection(secrets_.busAddress()));
    auto status = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const KeychainError& error) {
            return error.status();
        }
        return 0;
    };
    EXPECT_EQ(status([&] { items_->write(savedPasswords, "kept", keychainBytes("new")); }),
              KeychainError::interactionNotAllowed);
    EXPECT_EQ(status([&] { items_->add(savedPasswords, "other", keychainBytes("new")); }),
              KeychainError::interactionNotAllowed);
    // The item exists but is locked, so the answer must be a refusal. With itemNotFound a caller
    // might take the password for lost and create a new one.
    EXPECT_EQ(items_->read(savedPasswords, "kept").status(), KeychainError::interactionNotAllowed);
    EXPECT_EQ(items_->exists(savedPasswords, "kept").status(), KeychainError::interactionNotAllowed);
    EXPECT_EQ(items_->consume(savedPasswords, "kept", [](const KeychainData&) { return true; }).status(),
              KeychainError::interactionNotAllowed);
    // Has no error to return, so a locked item is simply not counted.
    EXPECT_EQ(items_->count(savedPasswords), 0);
    // The item is still there, as another client that may unlock finds.
    std::string found;
    EXPECT_EQ(secretTool({"search", "--all", "service", savedPasswords, "account", "kept"}, "", &found), 0);
    // The account is part of the item's label and attributes, so its name shows up although the
    // secret stays locked.
    EXPECT_NE(found.find("kept"), std::string::npos);
}

// Doesn't use the fixture, so it also runs on machines where the service can't be started.
TEST(SecretServiceWithoutBus, EveryCallIsRefused) {
    testing::KeychainTempDir temp;
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // Without an address, GLib looks for a socket named "bus" in this folder. Pointing it at an
    // empty folder keeps the user's real session bus out of the test.
    environment.set("XDG_RUNTIME_DIR", temp.path().c_str());
    SecretServiceKeychainItems items;
    EXPECT_THROW(items.write(savedPasswords, "a", keychainBytes("secret")), KeychainError);
    EXPECT_EQ(items.read(savedPasswords, "a").status(), KeychainError::interactionNotAllowed);
    EXPECT_EQ(items.exists(savedPasswords, "a").status(), KeychainError::interactionNotAllowed);
    EXPECT_EQ(items.count(savedPasswords), 0);
    // A bus address where nothing listens.
    environment.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + temp.path() + "/no-bus").c_str());
    try {
        items.add(savedPasswords, "a", keychainBytes("secret"));
        // Reached if add doesn't throw, which the status check in the catch would miss.
        ADD_FAILURE() << "no error";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::interactionNotAllowed);
    }
    EXPECT_EQ(items.consume(savedPasswords, "a", [](const KeychainData&) { return true; }).status(),
              KeychainError::interactionNotAllowed);
    // The folder doubles as the runtime directory, so a store that fell back to writing there
    // would leave something behind.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace tessarine
