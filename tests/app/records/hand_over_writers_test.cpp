/*
 * Runs the writers for container registrations, file credentials, mount tokens and reader file
 * sources against a store the test owns, then reads that store directly to see what was left. The
 * writers take no store argument: a ScopedRecordsStore has to be alive first, and it makes them
 * land in its items. Successful calls are judged by the stored bytes and item counts, refused ones
 * by the code from outcomeOf together with an empty snapshot. The last test turns to the session
 * registry and follows auditItems through a publication and a claim.
 */
#include "app/records/hand_over_writers.h"
#include "app/records/registration_transactions.h"
#include "platform/random/random_uuid.h"
#include "records_test_support.h"
#include "registry/credential_envelope.h"
#include "registry/sector_probe_claim.h"

namespace tessarine {
namespace {

using namespace recordstest;
namespace registry = SectorProbeRegistry;

// Mount tokens are left out on purpose: a snapshot over these three can be empty while a token is
// still stored, which the purge test relies on.
const std::vector<std::string_view> kPathMountServices = {handover::kContainerService, handover::kFileCredentialService,
                                                          handover::kReaderFileSourceService};

// Passing no backup is what makes this the accepted kind; the refused kindFour below differs by
// having one. The seed changes the key file bytes, so envelopes 1 and 2 can be told apart after a
// replacement.
Bytes kindThreeEnvelope(uint8_t seed) {
    const std::vector<Bytes> keyFiles{patternBytes(40, seed)};
    return SectorProbeCredentialEnvelope::encodeCredentials(bytesOf("pw"), keyFiles, std::nullopt);
}

// Reads the raw item and decodes it here, so the checks don't depend on a reader from the code
// under test. An empty result means that no item exists under the identifier.
std::optional<ContainerRegistration> storedContainer(ScopedRecordsStore& store, const Uuid& identifier) {
    const auto data = store.items().read(handover::kContainerService, identifier.text());
    if (!data) return std::nullopt;
    return ContainerRegistration::decode(std::string(data.value().begin(), data.value().end()));
}

// Memory items whose container registrations cannot be written.
class FailingContainerWrites final : public KeychainItems {
public:
    // Public so that a test can count what really arrived, past the refusing write below.
    MemoryKeychainItems inner;
    void write(std::string_view service, std::string_view account, std::span<const uint8_t> data) override {
        // The refusal covers this one service. File credentials still go through to inner, so a
        // credential count of zero afterwards is the work of the writer and not of this class.
        if (service == handover::kContainerService) throw KeychainError(KeychainError::interactionNotAllowed);
        inner.write(service, account, data);
    }
    KeychainResult<KeychainData> read(std::string_view s, std::string_view a) override { return inner.read(s, a); }
    void remove(std::string_view s, std::optional<std::string_view> a) override { inner.remove(s, a); }
    int count(std::string_view s) override { return inner.count(s); }
    std::vector<std::string> accounts(std::string_view s) override { return inner.accounts(s); }
    KeychainResult<bool> exists(std::string_view s, std::string_view a) override { return inner.exists(s, a); }
    void add(std::string_view s, std::string_view a, std::span<const uint8_t> d) override { inner.add(s, a, d); }
    KeychainResult<KeychainData> consume(std::string_view s, std::string_view a, const Accept& accept) override {
        return inner.consume(s, a, accept);
    }
};

// The parameter picks the store, so every TEST_P body must hold for both kinds.
class HandOverWritersTest : public ::testing::TestWithParam<StoreKind> {};

// Registers the same identifier twice. The second call has to replace the registration and also
// drop the credential of the first, since the two are separate items joined by a token.
TEST_P(HandOverWritersTest, LocalMountCredentialsKeepExactlyTheCurrentEnvelope) {
    ScopedRecordsStore store(GetParam());
    const Uuid identifier = randomUuid();
    const Bytes first = kindThreeEnvelope(1), second = kindThreeEnvelope(2);
    registerLocalMountCredentials(identifier, "Vault", first);
    registerLocalMountCredentials(identifier, "Vault 2", second);

    const auto registration = storedContainer(store, identifier);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->name, "Vault 2");
    EXPECT_EQ(registration->password, "");
    EXPECT_EQ(registration->credentialVersion, 1);
    // Has to be an ASSERT: the next lines dereference the token, which is the account name of the
    // credential item.
    ASSERT_TRUE(registration->credentialToken && Uuid::parse(*registration->credentialToken));
    const auto tokens = store.items().accounts(handover::kFileCredentialService);
    // Comparing the whole account list proves two things at once: the credential sits under the
    // registration's token, and the one from the first call is gone.
    ASSERT_EQ(tokens, std::vector<std::string>{*registration->credentialToken});
    EXPECT_EQ(store.items().read(handover::kFileCredentialService, tokens[0]).value(), second);
    // Keys sorted, as every typed record.
    const auto raw = store.items().read(handover::kContainerService, identifier.text()).value();
    // A position of 0 means the JSON opens with credentialToken, which sorts ahead of
    // credentialVersion, name and password.
    EXPECT_EQ(std::string(raw.begin(), raw.end()).find(R"({"credentialToken":)"), 0u);

    // The extension takes it through the registration.
    EXPECT_EQ(loadContainerFileCredentials(identifier, *registration), second);

    // A password registration over it removes the old credential after writing.
    registerLocalMountCredentials(identifier, "Vault", first);
    registerContainer(identifier, "Vault", "secret");
    EXPECT_EQ(store.items().count(handover::kFileCredentialService), 0);
    // The two empty fields are the credential version and token: a password registration must not
    // keep pointing at the credential just removed.
    EXPECT_EQ(storedContainer(store, identifier), (ContainerRegistration{"Vault", "secret", {}, {}}));

    removeContainerRegistration(identifier);
    // An identifier that was never registered is no error; an exception here would fail the test.
    removeContainerRegistration(randomUuid());
    EXPECT_TRUE(store.snapshot(kPathMountServices).empty());
}

// Each refusal must come before the first write, so a single empty snapshot at the end covers all
// four calls.
TEST_P(HandOverWritersTest, RefusedEnvelopesAndMainThreadWriteNothing) {
    ScopedRecordsStore store(GetParam());
    const Uuid identifier = randomUuid();
    const std::vector<Bytes> keyFiles{patternBytes(40, 3)};
    const Bytes backup = patternBytes(64, 4);
    // The same password and kind of key file as an accepted envelope, plus a backup. That addition
    // alone turns the answer into EINVAL.
    const Bytes kindFour =
        SectorProbeCredentialEnvelope::encodeCredentials(bytesOf("pw"), keyFiles, std::span<const uint8_t>(backup));
    EXPECT_EQ(outcomeOf([&] { registerLocalMountCredentials(identifier, "Vault", kindFour); }), EINVAL);
    EXPECT_EQ(outcomeOf([&] { registerLocalMountCredentials(identifier, "Vault", bytesOf("plain")); }), EINVAL);
    {
        // The inner block limits the main-thread role to these two calls. The codes differ by
        // writer: EDEADLK from the registration, EACCES from the reader source.
        AsMainThreadHere main;
        EXPECT_EQ(outcomeOf([&] { registerLocalMountCredentials(identifier, "Vault", kindThreeEnvelope(1)); }),
                  EDEADLK);
        EXPECT_EQ(outcomeOf([&] { storeReaderFileSource(identifier, bytesOf("{}")); }), EACCES);
    }
    EXPECT_TRUE(store.snapshot(kPathMountServices).empty());
}

TEST_P(HandOverWritersTest, MountTokensAndPurge) {
    ScopedRecordsStore store(GetParam());
    // The token comes first and the mount second. Both calls name mount-a, so the second
    // overwrites the first and the count stays at 1.
    storeMountToken("first", "mount-a");
    storeMountToken("second", "mount-a");
    EXPECT_EQ(store.items().read(handover::kMountTokenService, "mount-a").value(), bytesOf("second"));
    EXPECT_EQ(store.items().count(handover::kMountTokenService), 1);

    registerLocalMountCredentials(randomUuid(), "A", kindThreeEnvelope(1));
    registerContainer(randomUuid(), "B", "pw");
    // Written straight into the store, because storeReaderFileSource would demand a real
    // capability and the purge needs just an item to remove.
    store.items().write(handover::kReaderFileSourceService, randomUuid().text(), bytesOf("{}"));
    // Takes no identifier: it clears the registrations of A and B, A's credential and the reader
    // source, whoever they belong to, but leaves the mount token.
    purgeContainerRegistrations();
    EXPECT_TRUE(store.snapshot(kPathMountServices).empty());
    EXPECT_EQ(store.items().count(handover::kMountTokenService), 1);
}

// Three test bodies over two stores give six tests, with names ending in Memory or HandOver.
INSTANTIATE_TEST_SUITE_P(Stores, HandOverWritersTest, ::testing::Values(StoreKind::memory, StoreKind::handOver),
                         storeName);

// Registration and credential are two writes, so a failure between them could strand a credential
// that no registration names. The first block fails the registration write alone, the second uses
// a store that answers both writers with interactionNotAllowed.
TEST(HandOverWriterFailures, AFailedRegistrationWriteLeavesNoCredential) {
    {
        auto items = std::make_shared<FailingContainerWrites>();
        ScopedRecordsStore store(items);
        EXPECT_EQ(outcomeOf([&] { registerLocalMountCredentials(randomUuid(), "Vault", kindThreeEnvelope(1)); }),
                  KeychainError::interactionNotAllowed);
        EXPECT_EQ(items->inner.count(handover::kFileCredentialService), 0);
        EXPECT_EQ(items->inner.count(handover::kContainerService), 0);
    }
    {
        auto items = std::make_shared<MemoryKeychainItems>(true);
        ScopedRecordsStore store(items);
        EXPECT_EQ(outcomeOf([&] { registerLocalMountCredentials(randomUuid(), "Vault", kindThreeEnvelope(1)); }),
                  KeychainError::interactionNotAllowed);
        EXPECT_EQ(outcomeOf([&] { registerContainer(randomUuid(), "Vault", "pw"); }),
                  KeychainError::interactionNotAllowed);
        // The left side settles it when the storage holds nothing at all; otherwise the three
        // services are listed.
        EXPECT_TRUE(items->storage.empty() || store.snapshot(kPathMountServices).empty());
    }
}

// The capability is checked against the identifier it is stored for: a random identifier gives
// ESTALE and leaves no item, the file's own stores the bytes unchanged.
TEST(ReaderFileSource, StoresOnlyTheCapabilityOfThatFile) {
    ScopedRecordsStore store(StoreKind::handOver);
    const SampleContainer container;
    const Bytes capability = container.capability();
    EXPECT_EQ(outcomeOf([&] { storeReaderFileSource(randomUuid(), capability); }), ESTALE);
    EXPECT_EQ(store.items().count(handover::kReaderFileSourceService), 0);
    // Any failure will do here, so the check doesn't tie itself to one code.
    EXPECT_NE(outcomeOf([&] { storeReaderFileSource(container.identity.identifier, bytesOf("not json")); }), 0);

    ASSERT_EQ(outcomeOf([&] { storeReaderFileSource(container.identity.identifier, capability); }), 0);
    EXPECT_EQ(store.items().read(handover::kReaderFileSourceService, container.identity.identifier.text()).value(),
              capability);
}

TEST(AuditItems, NamesEveryItemOfTheSession) {
    ScopedRecordsStore store(StoreKind::memory);
    const SampleContainer container;
    const auto registration = container.registration(2);
    const SectorProbeBlockIdentity block{"loop7", 42, randomUuid()};

    // On an empty store the audit still reports all nine names, each as false. Pinning the names
    // and their order here means the lookups by name further down use keys known to exist.
    const auto none = registry::auditItems(registration, block);
    const std::vector<std::string> names{"blockBinding",     "closeReceipt",  "intent",
                                         "metadata",         "passwordItem",  "readerOrigin",
                                         "transportReceipt", "workerReceipt", "writeFailure"};
    std::vector<std::string> seen;
    for (const auto& [name, present] : none) {
        seen.push_back(name);
        EXPECT_FALSE(present) << name;
    }
    EXPECT_EQ(seen, names);

    registry::publishPasswordRegistration(registration, bytesOf("pw"), container.capability());
    // Publishing doesn't bind a block, so the test adds this item itself to make blockBinding
    // true.
    store.items().add(handover::kBlockService, block.blockKey(), bytesOf("{}"));
    auto found = registry::auditItems(registration, block);
    for (const char* name : {"metadata", "passwordItem", "intent", "readerOrigin", "blockBinding"})
        EXPECT_TRUE(found[name]) << name;
    for (const char* name : {"workerReceipt", "writeFailure", "closeReceipt", "transportReceipt"})
        EXPECT_FALSE(found[name]) << name;
    // The claim swaps one item for another: the password is consumed and a worker receipt appears.
    registry::claim(registration, randomUuid());
    // The block item is still stored, but without a block identity to look up, blockBinding is
    // reported as false.
    found = registry::auditItems(registration, std::nullopt);
    EXPECT_TRUE(found["workerReceipt"]);
    EXPECT_FALSE(found["passwordItem"]);
    EXPECT_FALSE(found["blockBinding"]);

    // Two block identities that are refused outright, loop7 with 0 and sda with 3, where loop7
    // with 42 was accepted above.
    EXPECT_EQ(outcomeOf([&] {
                  registry::auditItems(registration, SectorProbeBlockIdentity{"loop7", 0, Uuid()});
              }),
              ESTALE);
    EXPECT_EQ(outcomeOf([&] {
                  registry::auditItems(registration, SectorProbeBlockIdentity{"sda", 3, Uuid()});
              }),
              ESTALE);
    auto foreign = registration;
    // The owner was the current user id, so adding one makes it a registration of another user.
    foreign.owner += 1;
    EXPECT_EQ(outcomeOf([&] { registry::auditItems(foreign, std::nullopt); }), ESTALE);
    // Declared last because it holds until the end of the test; any audit after this point would
    // get EDEADLK.
    AsMainThreadHere main;
    EXPECT_EQ(outcomeOf([&] { registry::auditItems(registration, std::nullopt); }), EDEADLK);
}

}  // namespace
}  // namespace tessarine
