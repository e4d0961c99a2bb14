/*
 * Plays through how a worker claims a published registration and what stays in the keychain
 * afterwards. A claim files a receipt under the request id and takes the credential; a release
 * leaves a closed marker. The tests put records in place, run claims through SectorProbeClaimState
 * or the free functions, and then look at the store itself. Thrown codes alone would not show
 * which records a failed claim left behind.
 */
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using namespace registrytest;
namespace registry = SectorProbeRegistry;

// kind is not handed to the encoder: 4 adds a backup, other values leave it out. Equal input must
// encode to equal bytes, since tests compare a claimed credential with a fresh call.
Bytes envelopeOfKind(int kind) {
    const std::vector<Bytes> keyFiles{pattern(30, 4)};
    const Bytes backup = pattern(80, 6);
    return SectorProbeCredentialEnvelope::encodeCredentials(
        bytesOf("pw"), keyFiles, kind == 4 ? std::optional<std::span<const uint8_t>>(backup) : std::nullopt);
}

// Each test gets its own store. scope is built from items and so has to be declared after it.
class SectorProbeClaimTest : public ::testing::Test {
protected:
    void put(std::string_view service, const std::string& account, const Bytes& data) {
        items->storage[std::string(service)][account] = data;
    }
    // Looks up with find because operator[] would add an empty service to the store while merely
    // asking.
    bool has(std::string_view service, const std::string& account) {
        const auto found = items->storage.find(service);
        return found != items->storage.end() && found->second.contains(account);
    }
    // Publishes a registration with its intent and credential, as the
    // application does.
    void publish(const SectorProbeRegistration& g, const Bytes& credential) {
        // The registration is filed under its source key, intent and credential under the request
        // id. Two registrations of one source therefore overwrite each other here but keep
        // separate intents.
        put(handover::kRegistrationService, g.sourceKey(), bytesOf(g.encode()));
        put(handover::kIntentService, g.requestID.text(), bytesOf(g.encode()));
        put(handover::kCredentialService, g.requestID.text(), credential);
    }
    // Returns 0 when nothing is thrown. Errors other than KeychainError pass through and fail the
    // test.
    static int keychainStatusOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const KeychainError& error) {
            return error.status();
        }
        return 0;
    }

    std::shared_ptr<MemoryKeychainItems> items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scope{items};
};

TEST_F(SectorProbeClaimTest, OneOfTwoStatesGetsTheCredentialAndClosesOnRelease) {
    const auto g = sampleRegistration(3);
    const std::string request = g.requestID.text();
    publish(g, envelopeOfKind(3));
    SectorProbeClaimState winner;
    SectorProbeClaimState loser;
    EXPECT_EQ(winner.claim(g), envelopeOfKind(3));
    // The second claim on the request ends in EBUSY, not in a keychain error about the credential
    // that the winner has already taken.
    EXPECT_EQ(posixCodeOf([&] { loser.claim(g); }), EBUSY);
    EXPECT_FALSE(has(handover::kCredentialService, request));
    // The view points into the stored bytes. If the receipt were missing, operator[] would add an
    // empty item and decode would be given empty text.
    const auto receipt = SectorProbeWorkerReceipt::decode(std::string_view(
        reinterpret_cast<const char*>(items->storage[std::string(handover::kWorkerService)][request].data()),
        items->storage[std::string(handover::kWorkerService)][request].size()));
    // Claim id and process id tie the receipt to this state and this process, which is how a later
    // release knows its own.
    EXPECT_EQ(receipt.claimID, winner.claimID());
    EXPECT_EQ(receipt.worker.processID, int32_t(getpid()));

    // The loser's rollback finds another claim's receipt and changes nothing.
    const auto before = items->storage;
    EXPECT_FALSE(loser.release(g));
    EXPECT_EQ(items->storage, before);
    // A second claim on the winner's state fails, yet its release closes.
    EXPECT_EQ(posixCodeOf([&] { winner.claim(g); }), EBUSY);
    EXPECT_TRUE(winner.release(g));
    // The closed marker holds the text of the registration itself, filed under the request id.
    EXPECT_EQ(items->storage[std::string(handover::kClosedService)][request], bytesOf(g.encode()));
    // Writing the marker again for the same registration is accepted, so closing may be repeated.
    EXPECT_NO_THROW(registry::writeClosedMarker(g));
    EXPECT_TRUE(registry::isClosed(g));

    // A state that has claimed nothing has nothing to close and reports false.
    SectorProbeClaimState idle;
    EXPECT_FALSE(idle.release(g));
}

// Follows a claim past the point where its receipt is written: the receipt stays in each row,
// whether the credential is taken, missing or refused. A missing credential closes the request for
// version 2 but not for version 1. A refused one is left in the store without a closed marker.
TEST_F(SectorProbeClaimTest, FailuresAfterTheReceiptTable) {
    auto readOnly4 = sampleRegistration(4);
    struct Case {
        const char* name;
        SectorProbeRegistration g;
        // No value means that the item is absent; an empty value means an item of length zero,
        // which version 2 accepts.
        std::optional<Bytes> credential;
        // 0 stands for a claim that succeeds.
        int keychainStatus;  // of the claim
        bool receiptStays;
        bool closed;
        bool credentialStays;
    };
    // A version 2 credential of 511 bytes is taken and one of 512 refused, so at this length the
    // zero byte is the sole reason for the refusal.
    Bytes zeroInside = Bytes(511, 'a');
    zeroInside[200] = 0;
    const Case cases[] = {
        {"version 2, credential missing: closed", sampleRegistration(2), std::nullopt, KeychainError::itemNotFound,
         true, true, false},
        {"version 1, credential missing: receipt stays", sampleRegistration(1), std::nullopt,
         KeychainError::itemNotFound, true, false, false},
        {"version 2, 511 bytes with a zero: nothing changes", sampleRegistration(2), zeroInside,
         KeychainError::itemNotFound, true, false, true},
        {"version 2, 512 bytes refused", sampleRegistration(2), Bytes(512, 'a'), KeychainError::itemNotFound, true,
         false, true},
        {"version 2, 511 bytes taken", sampleRegistration(2), Bytes(511, 'a'), 0, true, false, false},
        {"version 2, empty taken", sampleRegistration(2), Bytes{}, 0, true, false, false},
        {"version 3, kind-4 envelope refused", sampleRegistration(3), envelopeOfKind(4), KeychainError::itemNotFound,
         true, false, true},
        {"version 4 read-only, kind-4 envelope taken", readOnly4, envelopeOfKind(4), 0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        items->storage.clear();
        publish(c.g, c.credential.value_or(Bytes{}));
        const std::string request = c.g.requestID.text();
        // publish has filed an empty credential for the missing case too, so it is removed again
        // here.
        if (!c.credential) items->storage[std::string(handover::kCredentialService)].clear();
        SectorProbeClaimState state;
        EXPECT_EQ(keychainStatusOf([&] { state.claim(c.g); }), c.keychainStatus);
        EXPECT_EQ(has(handover::kWorkerService, request), c.receiptStays);
        EXPECT_EQ(has(handover::kClosedService, request), c.closed);
        EXPECT_EQ(has(handover::kCredentialService, request), c.credentialStays);
    }
}

TEST_F(SectorProbeClaimTest, ReplacedRegistrationTakesBackItsOwnReceipt) {
    const auto g = sampleRegistration(3);
    const std::string request = g.requestID.text();
    auto replacement = g;
    // The changed expiry leaves source key and request id as they were, so the replacement lands
    // on the same account.
    replacement.expiresAt = replacement.expiresAt.adding(-1);
    publish(g, envelopeOfKind(3));
    // The application replaced the registration and dropped its credential.
    put(handover::kRegistrationService, g.sourceKey(), bytesOf(replacement.encode()));
    items->storage[std::string(handover::kCredentialService)].clear();
    SectorProbeClaimState state;
    // Unlike a credential that is missing while the registration still stands, this gives ESTALE
    // and removes the receipt. No closed marker is written either.
    EXPECT_EQ(posixCodeOf([&] { state.claim(g); }), ESTALE);
    EXPECT_FALSE(has(handover::kWorkerService, request));
    EXPECT_FALSE(has(handover::kClosedService, request));
}

// The stored registration is the claim's own however its text is laid out:
// keys in another order and indented still claim; another registration
// filed under its key does not.
TEST_F(SectorProbeClaimTest, StoredRegistrationIsComparedByValueNotLayout) {
    const auto g = sampleRegistration(3);
    const std::string request = g.requestID.text();
    publish(g, envelopeOfKind(3));
    // Parsing and dumping sorts the keys and indents by 2, so the text changes while the values
    // stay.
    const std::string relaid = nlohmann::json::parse(g.encode()).dump(2);
    // Guards the premise: were the two texts equal, the claim below would prove nothing about
    // layout.
    ASSERT_NE(relaid, g.encode());
    put(handover::kRegistrationService, g.sourceKey(), bytesOf(relaid));
    EXPECT_EQ(registry::claim(g, randomUuid()), envelopeOfKind(3));

    // The first request now has a receipt, so the second half needs a new request id. The source
    // key stays the same, and publish replaces the registration filed under it.
    auto later = sampleRegistration(3);
    later.requestID = randomUuid();
    const std::string laterRequest = later.requestID.text();
    publish(later, envelopeOfKind(3));
    auto moved = later;
    // The intent still equals later, so a matching intent does not make up for a different stored
    // registration.
    moved.sourceInode += 1;
    put(handover::kRegistrationService, later.sourceKey(), bytesOf(nlohmann::json::parse(moved.encode()).dump(2)));
    EXPECT_EQ(posixCodeOf([&] { registry::claim(later, randomUuid()); }), ESTALE);
    // The refusal comes before the credential is taken.
    EXPECT_TRUE(has(handover::kCredentialService, laterRequest));
}

TEST_F(SectorProbeClaimTest, StaleRecordsTable) {
    const auto g = sampleRegistration(3);
    const std::string request = g.requestID.text();
    auto other = g;
    // Differs from g in its expiry alone; request id and source key are equal.
    other.expiresAt = other.expiresAt.adding(-5);

    // ESTALE: a closed marker that decodes to another registration.
    items->storage.clear();
    publish(g, envelopeOfKind(3));
    put(handover::kClosedService, request, bytesOf(other.encode()));
    EXPECT_EQ(posixCodeOf([&] { registry::isClosed(g); }), ESTALE);
    // An unreadable marker counts as stale too, where loadRegistration reports unreadable text as
    // a decoding error.
    put(handover::kClosedService, request, bytesOf("not json"));
    EXPECT_EQ(posixCodeOf([&] { registry::isClosed(g); }), ESTALE);

    // ESTALE: a closed registration cannot be claimed again.
    put(handover::kClosedService, request, bytesOf(g.encode()));
    EXPECT_EQ(posixCodeOf([&] { registry::claim(g, randomUuid()); }), ESTALE);
    EXPECT_TRUE(has(handover::kCredentialService, request));

    // ESTALE: a receipt of another claim where none may be.
    auto mine = sampleReceipt(3);
    // sampleReceipt builds a registration with times of its own, so g is put in to make the
    // receipt belong to it.
    mine.registration = g;
    auto theirs = mine;
    theirs.claimID = randomUuid();
    put(handover::kWorkerService, request, bytesOf(theirs.encode()));
    // The last argument decides about a receipt of another claim: false refuses it with ESTALE,
    // true accepts its presence and leaves it in place.
    EXPECT_EQ(posixCodeOf([&] { registry::takeMatchingReceipt(mine, request, false); }), ESTALE);
    EXPECT_EQ(posixCodeOf([&] { registry::takeMatchingReceipt(mine, request, true); }), -1);
    EXPECT_TRUE(has(handover::kWorkerService, request));
    put(handover::kWorkerService, request, bytesOf(mine.encode()));
    // A receipt equal to mine is removed.
    registry::takeMatchingReceipt(mine, request, false);
    EXPECT_FALSE(has(handover::kWorkerService, request));

    // ESTALE: neither the intent nor the current registration.
    items->storage.clear();
    EXPECT_EQ(posixCodeOf([&] { registry::requireKnownRegistration(g); }), ESTALE);
    EXPECT_EQ(posixCodeOf([&] { registry::writeClosedMarker(g); }), ESTALE);
    // The intent alone is enough to make g known, even with no registration under its source key.
    put(handover::kIntentService, request, bytesOf(g.encode()));
    EXPECT_EQ(posixCodeOf([&] { registry::writeClosedMarker(g); }), -1);

    // From here to the end of the test the thread counts as the main thread, where claim, release
    // and rollback must refuse with EDEADLK.
    AsMainThread main;
    SectorProbeClaimState state;
    EXPECT_EQ(posixCodeOf([&] { state.claim(g); }), EDEADLK);
    EXPECT_EQ(posixCodeOf([&] { state.release(g); }), EDEADLK);
    EXPECT_EQ(posixCodeOf([&] { registry::rollbackClaim(g, state.claimID()); }), EDEADLK);
}

}  // namespace
}  // namespace tessarine
