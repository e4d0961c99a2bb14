/*
 * Checks how SavedPasswordStore keeps passwords as JSON records, one keychain item per identifier,
 * and how it lists, sorts, decodes and forgets them. ScopedRecordsStore puts a keychain in place
 * for the length of a test, so the store's static calls act on it; the tests then look at the raw
 * items behind those calls as well as at the results. The last test runs the same calls against a
 * real Secret Service on a bus of its own. Change notifications are counted by ChangeCounter,
 * which sees just those sent after it was built.
 */
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "app/records/restore_snapshot.h"
#include "app/records/saved_passwords.h"
#include "platform/keychain/keychain_json.h"
#include "platform/keychain/live_keychain_items.h"
#include "platform/keychain/secret_service_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "platform/text/localized_standard_order.h"
#include "records_test_support.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/secret_service_fixture.h"

namespace tessarine {
namespace {

using namespace recordstest;

const Uuid kFirst = *Uuid::parse("00000000-0000-4000-8000-000000000001");
const Uuid kSecond = *Uuid::parse("00000000-0000-4000-8000-000000000002");
const Uuid kThird = *Uuid::parse("00000000-0000-4000-8000-000000000003");

// Counts the change notifications while it lives.
class ChangeCounter {
public:
    ChangeCounter()
        : token_(SavedPasswordStore::addChangeObserver([this] {
              ++count;
              thread = std::this_thread::get_id();
          })) {}
    // The observer captures this, so it has to be removed before the object goes away; a later
    // notification would write to a dead counter.
    ~ChangeCounter() { SavedPasswordStore::removeChangeObserver(token_); }
    int count = 0;
    std::thread::id thread;

private:
    // Declared last on purpose of order: members are initialised as declared, so count and thread
    // are ready before the observer is registered.
    uint64_t token_;
};

// Goes around SavedPasswordStore::save to store records and account names that save itself would
// not produce.
void writeRecord(KeychainItems& items, std::string_view account, const std::string& json) {
    items.write(SavedPasswordStore::service, account, bytesOf(json));
}

TEST(SavedPasswordStoreTest, SaveReadReplaceForget) {
    ScopedRecordsStore store(StoreKind::memory);
    ChangeCounter changes;
    SavedPasswordStore::save("first", kFirst, "Vault", "/home/a/vault.tvc");
    SavedPasswordStore::save("second", kFirst, "Vault 2", "/home/a/vault.tvc");
    // Replacing a password notifies just as the first save does, and both calls arrive on the
    // saving thread before save returns.
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(changes.thread, std::this_thread::get_id());
    // The second save used the same identifier, so it replaced the item and did not add one.
    EXPECT_EQ(store.items().count(SavedPasswordStore::service), 1);
    const auto raw = store.items().read(SavedPasswordStore::service, kFirst.text()).value();
    // The bytes are compared whole, which pins the key order, the lack of spaces and the version
    // number of the stored form.
    EXPECT_EQ(std::string(raw.begin(), raw.end()),
              R"({"displayName":"Vault 2","password":"second","sourceDescription":"/home/a/vault.tvc","version":1})");
    ASSERT_TRUE(SavedPasswordStore::password(kFirst));
    EXPECT_EQ(SavedPasswordStore::password(kFirst)->view(), "second");
    EXPECT_TRUE(SavedPasswordStore::hasPassword(kFirst));
    EXPECT_FALSE(SavedPasswordStore::hasPassword(kSecond));

    // Nothing is stored under kSecond, yet forgetting it succeeds and still notifies, taking the
    // count from 2 to 3.
    SavedPasswordStore::forget(kSecond);
    EXPECT_EQ(changes.count, 3);
    SavedPasswordStore::forget(kFirst);
    EXPECT_EQ(changes.count, 4);
    EXPECT_FALSE(SavedPasswordStore::password(kFirst));
}

TEST(SavedPasswordStoreTest, AFailedSaveKeepsThePreviousPasswordAndDoesNotNotify) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedRecordsStore store(items);
    SavedPasswordStore::save("kept", kFirst, "Vault", "here");
    // Built after the first save, so its count starts at 0 and covers the failing save alone.
    ChangeCounter changes;
    items->failWrites = true;
    // The keychain's error has to reach the caller of save unchanged; outcomeOf turns it into a
    // value that can be compared.
    EXPECT_EQ(outcomeOf([] { SavedPasswordStore::save("lost", kFirst, "Vault", "here"); }),
              KeychainError::interactionNotAllowed);
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(SavedPasswordStore::password(kFirst)->view(), "kept");
}

TEST(SavedPasswordStoreTest, OnlyCompleteVersionOneRecordsUnderUUIDsAreListed) {
    ScopedRecordsStore store(StoreKind::memory);
    SavedPasswordStore::save("p", kFirst, "a10", "x");
    SavedPasswordStore::save("p", kSecond, "B", "y");
    SavedPasswordStore::save("p", kThird, "a2", "z");
    // Each of these breaks one rule: v2 has version 2, keyless lacks sourceDescription, and typed
    // has a number as its password. The record under "not-a-uuid" is complete, so its account name
    // alone keeps it off the list.
    const Uuid v2 = randomUuid(), keyless = randomUuid(), typed = randomUuid();
    writeRecord(store.items(), v2.text(), R"({"displayName":"v2","password":"p","sourceDescription":"s","version":2})");
    writeRecord(store.items(), keyless.text(), R"({"displayName":"k","password":"p","version":1})");
    writeRecord(store.items(), typed.text(), R"({"displayName":"t","password":5,"sourceDescription":"s","version":1})");
    writeRecord(store.items(), "not-a-uuid",
                R"({"displayName":"n","password":"p","sourceDescription":"s","version":1})");
    // A lower-case account still names its identifier.
    const Uuid lower = randomUuid();
    std::string lowerAccount = lower.text();
    std::transform(lowerAccount.begin(), lowerAccount.end(), lowerAccount.begin(), ::tolower);

    // Reading one password applies the same rules as the list: an incomplete record looks like no
    // record.
    for (const Uuid& invisible : {v2, keyless, typed}) {
        EXPECT_FALSE(SavedPasswordStore::password(invisible));
        EXPECT_FALSE(SavedPasswordStore::hasPassword(invisible));
    }
    const auto entries = SavedPasswordStore::loadAll();
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.displayName);
    // Digits compare by value, so "a2" comes before "a10", and "B" follows both although its code
    // is lower than that of "a".
    EXPECT_EQ(names, (std::vector<std::string>{"a2", "a10", "B"}));
    EXPECT_EQ(entries[0], (SavedPasswordEntry{kThird, "a2", "z"}));
    // count() covers the items of the service whether or not they can be decoded: three good
    // records and four that loadAll() leaves out.
    EXPECT_EQ(SavedPasswordStore::count(), 7);

    ChangeCounter changes;
    // Forgetting removes the unreadable records too, so nothing stays behind that the list does
    // not show. The seven removals cause one notification, not seven.
    EXPECT_EQ(SavedPasswordStore::forgetAll(), 7);
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(SavedPasswordStore::count(), 0);
    // With nothing left to remove the result is 0, but the observers are still told once.
    EXPECT_EQ(SavedPasswordStore::forgetAll(), 0);
    EXPECT_EQ(changes.count, 2);
}

TEST(SavedPasswordStoreTest, OrderIsICUsNumericCaseInsensitiveOrderAndStable) {
    // The names include ties: "B" and "b", the two "a2", and "File 1" and "file 01", which numeric
    // collation without case treats as equal.
    const std::vector<std::string> names{"B", "a10", "a2", "b", "File 1", "file 01", "Zeta", "alpha", "a2"};
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    // ICU's POSIX locale sorts ASCII by code point, which would put upper case ahead of lower; the
    // root locale gives the usual alphabetical order.
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    ASSERT_TRUE(U_SUCCESS(status));
    // Numeric collation compares runs of digits as numbers. Secondary strength still tells accents
    // apart but ignores case, so "B" and "b" come out equal.
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    collator->setStrength(icu::Collator::SECONDARY);
    ScopedRecordsStore store(StoreKind::memory);
    std::vector<Uuid> ids;
    for (size_t i = 0; i < names.size(); ++i) {
        // ids[i] belongs to names[i]; the expected order below is rebuilt through this pairing.
        ids.push_back(randomUuid());
        SavedPasswordStore::save("p", ids.back(), names[i], std::to_string(i));
    }
    const auto entries = SavedPasswordStore::loadAll();
    ASSERT_EQ(entries.size(), names.size());
    // Equal names keep the order in which the accounts were listed.
    std::vector<std::string> listed;
    // The identifiers are random, so the order of the accounts can differ from the order of saving
    // and has to be read from the keychain.
    for (const auto& account : store.items().accounts(SavedPasswordStore::service)) listed.push_back(account);
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        // No neighbour may be less than the one before it; equal names pass here and are checked
        // next.
        EXPECT_FALSE(localizedStandardLess(entries[i + 1].displayName, entries[i].displayName));
        // When neither name is less than the other they are equal, and the position of their
        // accounts decides.
        if (!localizedStandardLess(entries[i].displayName, entries[i + 1].displayName)) {
            const auto first = std::find(listed.begin(), listed.end(), entries[i].id.text());
            const auto second = std::find(listed.begin(), listed.end(), entries[i + 1].id.text());
            EXPECT_LT(first, second);
        }
    }
    // Expected: the names in listing order, sorted stably by ICU itself.
    std::vector<std::string> expectedNames, gotNames;
    // Puts the names into account order first. A stable sort keeps that order among equals, so
    // starting from the order of saving could give another result for the ties.
    for (const auto& account : listed)
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i].text() == account) expectedNames.push_back(names[i]);
    std::stable_sort(expectedNames.begin(), expectedNames.end(), [&](const auto& a, const auto& b) {
        UErrorCode ignored = U_ZERO_ERROR;
        return collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), ignored) ==
               UCOL_LESS;
    });
    for (const auto& entry : entries) gotNames.push_back(entry.displayName);
    EXPECT_EQ(gotNames, expectedNames);
}

TEST(SavedPasswordStoreTest, DecodingTable) {
    // The flag says whether the bytes decode. The accepted rows share "d" and "s" but not the
    // password, which is empty in one of them, so the loop over this table leaves the password
    // out. Version must be the integer 1: 1.0 and "1" are refused, while unknown extra keys are
    // ignored.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1})", true},
        {R"({"version":1,"sourceDescription":"s","password":"p","displayName":"d","extra":{"a":[1,{"b":null}]}})",
         true},
        {R"( {"displayName":"d","password":"","sourceDescription":"s","version":1} )", true},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":2})", false},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1.0})", false},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":"1"})", false},
        {R"({"displayName":"d","password":"p","sourceDescription":"s"})", false},
        {R"({"displayName":"d","password":null,"sourceDescription":"s","version":1})", false},
        {R"({"displayName":"d","password":["p"],"sourceDescription":"s","version":1})", false},
        {R"({"displayName":{"x":"d"},"password":"p","sourceDescription":"s","version":1})", false},
        {R"([{"displayName":"d","password":"p","sourceDescription":"s","version":1}])", false},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1} x)", false},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1)", false},
        {"", false},
        {"1", false},
    };
    // Records off the plain form this store writes (flat, unescaped ASCII,
    // unsigned integers) are still read as any JSON reader reads them.
    const std::vector<std::pair<std::string, std::optional<std::string>>> namedCases = {
        {"\t{ \"displayName\" : \"d\" ,\n\"password\":\"p\",\"sourceDescription\":\"s\",\"version\":1 }\r\n", "d"},
        {R"({"displayName":"x","displayName":"d","password":"p","sourceDescription":"s","version":1})", "d"},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1,"other":true,"n":-3})", "d"},
        {R"({"display\u004eame":"d","password":"p","sourceDescription":"s","version":1})", "d"},
        {"{\"displayName\":\"caf\xc3\xa9\x7f\",\"password\":\"p\",\"sourceDescription\":\"s\",\"version\":1}",
         "caf\xc3\xa9\x7f"},
        {"\xef\xbb\xbf{\"displayName\":\"d\",\"password\":\"p\",\"sourceDescription\":\"s\",\"version\":1}", "d"},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":01})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":0})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":-0})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1e0})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":100000000000000000001})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1000000000000000000})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1,})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1}})", std::nullopt},
        {R"({"displayName" "d","password":"p","sourceDescription":"s","version":1})", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1a})", std::nullopt},
        {"{\"displayName\":\"d\t\",\"password\":\"p\",\"sourceDescription\":\"s\",\"version\":1}", std::nullopt},
        {"{\"displayName\":\"\xc3\",\"password\":\"p\",\"sourceDescription\":\"s\",\"version\":1}", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s","version":1)", std::nullopt},
        {R"({"displayName":"d","password":"p","sourceDescription":"s,"version":1})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [json, name] : namedCases) {
        SCOPED_TRACE(json);
        const auto stored = SavedPasswordStore::decodeStoredPassword(bytesOf(json));
        // Stops the test on a mismatch, so name is known to be set wherever it is dereferenced
        // below.
        ASSERT_EQ(stored.has_value(), name.has_value());
        if (!stored) continue;
        EXPECT_EQ(stored->displayName, *name);
        EXPECT_EQ(stored->password.view(), "p");
        EXPECT_EQ(stored->sourceDescription, "s");
    }
    for (const auto& [json, valid] : cases) {
        SCOPED_TRACE(json);
        const auto stored = SavedPasswordStore::decodeStoredPassword(bytesOf(json));
        EXPECT_EQ(stored.has_value(), valid);
        if (stored) {
            EXPECT_EQ(stored->displayName, "d");
            EXPECT_EQ(stored->sourceDescription, "s");
        }
    }
    const auto escaped = SavedPasswordStore::decodeStoredPassword(
        bytesOf(R"({"displayName":"d","password":"p\u00e9\"q","sourceDescription":"s","version":1})"));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->password.view(), "p\xc3\xa9\"q");
}

// The lasting services go to the Secret Service of the live items.
TEST(SavedPasswordStoreTest, SecretServiceHoldsSavedPasswordsAndTheSnapshot) {
    tessarine::testing::TestSecretService secrets;
    // A service that cannot run here skips the test, whereas one that was started and failed is an
    // error.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    tessarine::testing::ScopedEnvironment environment;
    // Set before the Secret Service items are created, so that they find the test's bus and not
    // the session bus of whoever runs the tests.
    environment.set("DBUS_SESSION_BUS_ADDRESS", secrets.busAddress().c_str());
    // Kept in a variable of its own so that the last check can ask this part without going through
    // LiveKeychainItems.
    auto handOver = std::make_shared<HandOverKeychainItems>(secrets.root() + "/runtime/tessarine/keychain",
                                                            secrets.root().size() + 8);
    ScopedRecordsStore store(
        std::make_shared<LiveKeychainItems>(handOver, std::make_shared<SecretServiceKeychainItems>()));

    SavedPasswordStore::save("first", kFirst, "Vault", "here");
    SavedPasswordStore::save("second", kFirst, "Vault", "here");
    EXPECT_EQ(SavedPasswordStore::password(kFirst)->view(), "second");
    EXPECT_EQ(SavedPasswordStore::loadAll(), (std::vector<SavedPasswordEntry>{{kFirst, "Vault", "here"}}));
    // The service keeps its files below this root; the password must not appear in them as plain
    // text.
    EXPECT_TRUE(tessarine::testing::filesContaining(secrets.root(), "second").empty());

    writeKeychainJSON(RestoreSnapshotStore::service, RestoreSnapshotStore::account,
                      nlohmann::json::array({{{"version", 1},
                                              {"kind", "local"},
                                              {"passwordIdentifier", kFirst.text()},
                                              {"readOnly", true},
                                              {"localPath", "/srv/a.tvc"}}}));
    ASSERT_EQ(RestoreSnapshotStore::load().size(), 1u);
    // One item is removed: the second save replaced the first, and the snapshot belongs to another
    // service, so it is not counted.
    EXPECT_EQ(SavedPasswordStore::forgetAll(), 1);
    EXPECT_EQ(handOver->count(SavedPasswordStore::service), 0);
}

}  // namespace
}  // namespace tessarine
