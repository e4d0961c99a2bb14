/*
 * Checks the JSON layer over the keychain: the exact bytes it stores, what its readers make of bad
 * records, and how KeychainBackend reports existence. The tests put an in-memory store behind the
 * shared backend with ScopedKeychainValue, then work from both ends, through the free functions
 * and directly on the store's map. Readers turn a failure into an empty optional, whereas writers
 * and itemExists throw KeychainError.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/keychain/keychain_json.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/secret_service_fixture.h"

namespace tessarine {

// A record with the shape of the registry's: decoded through its from_json.
struct SampleRegistration {
    std::string path;
    int64_t version = 0;
};

// The library finds this and from_json by argument-dependent lookup, so both must stay in the
// namespace of SampleRegistration.
void to_json(nlohmann::json& json, const SampleRegistration& record) {
    json = nlohmann::json{{"version", record.version}, {"path", record.path}};
}

void from_json(const nlohmann::json& json, SampleRegistration& record) {
    // at() throws when the key is missing and get_to() when the type is wrong. The readers under
    // test turn these throws into "no record".
    json.at("path").get_to(record.path);
    json.at("version").get_to(record.version);
}

namespace {

using testing::keychainBytes;
using testing::keychainText;

const std::string registrations = "com.ombrix.tessarinemount.container-registration";

TEST(KeychainJSON, RecordsAreCompactWithSortedKeys) {
    auto memory = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scoped(memory);
    // Chosen so that order and escaping matter: keys sort by bytes, capitals before small letters
    // and "é" last. The stored text is {"Mid":[1.5,true],"alpha":{"a":null,"b":"x
    // y"},"zeta":1,"é":""}, where the space inside a value has to stay.
    nlohmann::json record = {{"zeta", 1}, {"alpha", {{"b", "x y"}, {"a", nullptr}}}, {"Mid", {1.5, true}}, {"é", ""}};
    writeKeychainJSON(registrations, "A", record);
    std::string stored = keychainText(memory->storage[registrations]["A"]);
    // python's json with sorted keys and no spaces is the independent form.
    std::string script =
        "import json,sys; print(json.dumps(json.loads(sys.stdin.read()), sort_keys=True, "
        "separators=(',',':'), ensure_ascii=False), end='')";
    std::string python;
    // The stored text goes in on standard input. Both variables are there for the "é", which
    // Python could otherwise read or print in another encoding; end='' keeps a line feed out of
    // the comparison.
    ASSERT_EQ(testing::runWithEnvironment({testing::findProgram("python3"), "-c", script},
                                          {"LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"}, stored, &python),
              0);
    EXPECT_EQ(stored, python);
    EXPECT_EQ(readKeychainJSONValue(registrations, "A"), record);
}

TEST(KeychainJSON, ReadingGivesNoRecordForEveryFailure) {
    auto memory = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scoped(memory);
    storeJSONInKeychain(registrations, "good", SampleRegistration{"/srv/a.tvc", 3});
    // Placed straight into the map, since the writer can't produce such records. This one breaks
    // off in the middle and fails in the parser.
    memory->storage[registrations]["not-json"] = keychainBytes("{\"path\":");
    // Valid JSON, but the path is a number, so get_to() throws.
    memory->storage[registrations]["wrong-shape"] = keychainBytes("{\"path\":7,\"version\":1}");
    // The path decodes and then at("version") throws; the half-filled record must not come out.
    memory->storage[registrations]["missing-field"] = keychainBytes("{\"path\":\"/x\"}");

    auto good = readContainerRegistration<SampleRegistration>(registrations, "good");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->path, "/srv/a.tvc");
    EXPECT_EQ(good->version, 3);
    for (const char* account : {"absent", "not-json", "wrong-shape", "missing-field"})
        EXPECT_FALSE(readContainerRegistration<SampleRegistration>(registrations, account).has_value()) << account;
    // A decoder of the caller's own; its throw is no record too.
    auto strict = readKeychainRecord<int64_t>(registrations, "good", [](const nlohmann::json& json) {
        // The stored version is 3, so this throws an exception that is neither a JSON nor a
        // keychain error, and the reader has to catch it too.
        if (json.at("version").get<int64_t>() != 4) throw std::runtime_error("not version 4");
        return int64_t{4};
    });
    EXPECT_FALSE(strict.has_value());
    // A refused write throws and leaves the stored record.
    memory->failWrites = true;
    EXPECT_THROW(storeJSONInKeychain(registrations, "good", SampleRegistration{"/b", 1}), KeychainError);
    EXPECT_TRUE(readContainerRegistration<SampleRegistration>(registrations, "good").has_value());
}

TEST(KeychainBackendCalls, ItemExistsAnswersOrThrows) {
    // A store that refuses in the way each signature permits: void calls throw, calls with a
    // result return the error. remove, count and accounts have no way to report here and answer as
    // if the store were empty.
    class Unavailable final : public KeychainItems {
    public:
        void write(std::string_view, std::string_view, std::span<const uint8_t>) override {
            throw KeychainError(KeychainError::interactionNotAllowed);
        }
        KeychainResult<KeychainData> read(std::string_view, std::string_view) override {
            return KeychainError(KeychainError::interactionNotAllowed);
        }
        void remove(std::string_view, std::optional<std::string_view>) override {}
        int count(std::string_view) override { return 0; }
        std::vector<std::string> accounts(std::string_view) override { return {}; }
        KeychainResult<bool> exists(std::string_view, std::string_view) override {
            return KeychainError(KeychainError::interactionNotAllowed);
        }
        void add(std::string_view, std::string_view, std::span<const uint8_t>) override {
            throw KeychainError(KeychainError::interactionNotAllowed);
        }
        KeychainResult<KeychainData> consume(std::string_view, std::string_view, const Accept&) override {
            return KeychainError(KeychainError::interactionNotAllowed);
        }
    };
    {
        auto memory = std::make_shared<MemoryKeychainItems>();
        ScopedKeychainValue scoped(memory);
        // Absence is a plain false, not an error.
        EXPECT_FALSE(KeychainBackend::shared().itemExists(registrations, "x"));
        memory->storage[registrations]["x"] = keychainBytes("1");
        EXPECT_TRUE(KeychainBackend::shared().itemExists(registrations, "x"));
    }
    {
        // The first replacement ended with its block, so the two don't nest.
        ScopedKeychainValue scoped(std::make_shared<Unavailable>());
        try {
            KeychainBackend::shared().itemExists(registrations, "x");
            // Without this line the test would pass when nothing is thrown, as the check of the
            // status sits in the catch.
            ADD_FAILURE() << "no error";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), KeychainError::interactionNotAllowed);
        }
        // The same refusal that itemExists throws is just "no value" to the JSON reader.
        EXPECT_FALSE(readKeychainJSONValue(registrations, "x").has_value());
    }
}

}  // namespace
}  // namespace tessarine
