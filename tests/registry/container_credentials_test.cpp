/*
 * Tests the ways a container's credentials leave the keychain: a mount token read once, a file
 * credential taken under a matching registration, and the removal of a registration together with
 * what it names. Each test seeds an in-memory store, makes the call and then looks into the store,
 * because whether an item is gone or still there matters as much as the returned value. Refused
 * calls must leave the credential in place, and successful ones must consume it.
 */
#include <memory>

#include <gtest/gtest.h>

#include "registry/container_credentials.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "registry_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using namespace registrytest;

const Uuid kStorage = *Uuid::parse("0A1B2C3D-4E5F-4061-9273-8495A6B7C8D9");
const std::string kToken = "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";

class ContainerCredentialsTest : public ::testing::Test {
protected:
    void put(std::string_view service, const std::string& account, const Bytes& data) {
        items->storage[std::string(service)][account] = data;
    }
    // Looks the service up with find and not with operator[], so asking does not add an empty
    // service to the map.
    bool has(std::string_view service, const std::string& account) {
        const auto found = items->storage.find(service);
        return found != items->storage.end() && found->second.contains(account);
    }
    // The form that loadContainerFileCredentials accepts: empty password, a token that parses as a
    // UUID, and credential version 1. The table below breaks these one at a time.
    static ContainerRegistration fileCredentialRegistration() { return {"Vault", "", kToken, 1}; }
    // Leaving out the header backup is what makes this kind 3. The inputs are fixed, so a second
    // call gives equal bytes and can serve as the expected value.
    static Bytes kind3Envelope() {
        const std::vector<Bytes> keyFiles{pattern(40, 2)};
        return SectorProbeCredentialEnvelope::encodeCredentials(bytesOf("secret"), keyFiles, std::nullopt);
    }

    std::shared_ptr<MemoryKeychainItems> items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scope{items};
};

TEST_F(ContainerCredentialsTest, MountOptionsTakeOnlyAToken) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        std::optional<std::string> expected;
        const char* logLine;
    };
    // The order of rows matters, since t1 is stored once before the loop. The password row must
    // leave it unspent, the token row consumes it, and the last row then finds it missing.
    const Case cases[] = {
        {"no options", {}, std::nullopt, nullptr},
        {"password beside token",
         {{"token", "t1"}, {"password", "hunter2"}},
         std::nullopt,
         "Reader requires the protected host credential handoff"},
        {"pass alone", {{"pass", "hunter2"}}, std::nullopt, "Reader requires the protected host credential handoff"},
        {"no token", {{"ro", ""}}, std::nullopt, nullptr},
        {"token", {{"token", "t1"}}, "opened", nullptr},
        {"token spent", {{"token", "t1"}}, std::nullopt, "token not found in keychain: keychain error -25300"},
    };
    put(handover::kMountTokenService, "t1", bytesOf("opened"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        EXPECT_EQ(resolveMountPassword(c.options, [&](std::string_view line) { lines.emplace_back(line); }),
                  c.expected);
        if (c.logLine) {
            ASSERT_EQ(lines.size(), 1u);
            // Compares the beginning only, so a log line may carry more text after the expected
            // part.
            EXPECT_TRUE(lines[0].starts_with(c.logLine)) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The password given in the options must not show up in the log, even in the line that
        // refuses it.
        for (const auto& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos);
    }
}

TEST_F(ContainerCredentialsTest, MountTokenIsSpentAtItsFirstRead) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and can't continue it; 0xFF is
    // never valid. Each bad byte becomes U+FFFD, written EF BF BD below, while the "(" survives.
    put(handover::kMountTokenService, "tok", Bytes{'a', 0xC3, 0x28, 'b', 0xFF});
    const auto first = readMountToken("tok");
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value(), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
    EXPECT_FALSE(has(handover::kMountTokenService, "tok"));
    const auto second = readMountToken("tok");
    EXPECT_EQ(second.status(), KeychainError::itemNotFound);
}

TEST_F(ContainerCredentialsTest, FileCredentialsTable) {
    const ContainerRegistration good = fileCredentialRegistration();
    ContainerRegistration version2 = good;
    version2.credentialVersion = 2;
    ContainerRegistration withPassword = good;
    withPassword.password = "pw";
    ContainerRegistration notUuid = good;
    notUuid.credentialToken = "not-a-uuid";
    ContainerRegistration noToken = good;
    noToken.credentialToken.reset();
    ContainerRegistration renamed = good;
    renamed.name = "Other";

    struct Case {
        const char* name;
        ContainerRegistration asked;
        std::optional<ContainerRegistration> stored;
        int expected;  // -1 success
    };
    // In the first four rows the stored registration equals the one asked for, so the refusal must
    // come from its contents and not from a mismatch.
    const Case cases[] = {
        {"ESTALE: credentialVersion 2", version2, version2, ESTALE},
        {"ESTALE: non-empty password", withPassword, withPassword, ESTALE},
        {"ESTALE: token not a UUID", notUuid, notUuid, ESTALE},
        {"ESTALE: no token", noToken, noToken, ESTALE},
        {"ESTALE: no registration stored", good, std::nullopt, ESTALE},
        {"ESTALE: another registration stored", good, renamed, ESTALE},
        {"taken", good, good, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        items->storage.clear();
        if (c.stored) put(handover::kContainerService, kStorage.text(), bytesOf(c.stored->encode()));
        // The envelope is stored even where the case has no usable token, under "not-a-uuid" or
        // kToken, so that the check below can show it was left untouched.
        const std::string account = c.asked.credentialToken.value_or(kToken);
        put(handover::kFileCredentialService, account, kind3Envelope());
        KeychainData taken;
        EXPECT_EQ(posixCodeOf([&] { taken = loadContainerFileCredentials(kStorage, c.asked); }), c.expected);
        // The credential is spent exactly when the call succeeds; after an ESTALE it must still be
        // there.
        EXPECT_EQ(has(handover::kFileCredentialService, account), c.expected != -1);
        if (c.expected == -1) {
            EXPECT_EQ(taken, kind3Envelope());
        }
    }

    // A kind-4 envelope is refused as missing and stays.
    items->storage.clear();
    put(handover::kContainerService, kStorage.text(), bytesOf(good.encode()));
    const std::vector<Bytes> noKeyFiles;
    const Bytes backup = pattern(64, 5);
    // The header backup turns this into kind 4.
    put(handover::kFileCredentialService, kToken,
        SectorProbeCredentialEnvelope::encodeCredentials(bytesOf("pw"), noKeyFiles, std::span<const uint8_t>(backup)));
    try {
        loadContainerFileCredentials(kStorage, good);
        ADD_FAILURE() << "a kind-4 envelope was taken";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::itemNotFound);
    }
    EXPECT_TRUE(has(handover::kFileCredentialService, kToken));
    items->storage[std::string(handover::kFileCredentialService)].clear();
    // With the credential really absent, the caller meets the same exception type as for kind 4.
    EXPECT_THROW(loadContainerFileCredentials(kStorage, good), KeychainError);

    AsMainThread main;
    // The credential is still absent at this point, so EDEADLK instead of a KeychainError shows
    // that the thread is checked before the credential is looked up.
    EXPECT_EQ(posixCodeOf([&] { loadContainerFileCredentials(kStorage, good); }), EDEADLK);
}

TEST_F(ContainerCredentialsTest, RemovalTakesTheRegistrationAndWhatItNames) {
    const std::string account = kStorage.text();
    // This registration carries its password itself and has no token, so the envelope stored under
    // kToken does not belong to it and must survive the removal.
    const ContainerRegistration plain{"Plain", "pw", std::nullopt, std::nullopt};
    put(handover::kReaderFileSourceService, account, pattern(20));
    put(handover::kContainerService, account, bytesOf(plain.encode()));
    put(handover::kFileCredentialService, kToken, kind3Envelope());
    removeContainerRegistration(kStorage);
    EXPECT_FALSE(has(handover::kReaderFileSourceService, account));
    EXPECT_FALSE(has(handover::kContainerService, account));
    EXPECT_TRUE(has(handover::kFileCredentialService, kToken));
    const auto before = items->storage;
    removeContainerRegistration(kStorage);
    // A repeated removal neither throws nor changes anything in the whole store.
    EXPECT_EQ(items->storage, before);

    // Now the registration names kToken, so the envelope that survived above has to go with it.
    put(handover::kContainerService, account, bytesOf(fileCredentialRegistration().encode()));
    removeContainerRegistration(kStorage);
    EXPECT_FALSE(has(handover::kContainerService, account));
    EXPECT_FALSE(has(handover::kFileCredentialService, kToken));

    // An undecodable registration goes all the same.
    put(handover::kContainerService, account, bytesOf("{"));
    // Without a readable registration there is no token to follow, but the record itself must not
    // block its own removal.
    removeContainerRegistration(kStorage);
    EXPECT_FALSE(has(handover::kContainerService, account));
}

}  // namespace
}  // namespace tessarine
