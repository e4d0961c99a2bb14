/*
 * Drives session registrations through their whole life: publish, claim, closed marker, retire,
 * finalize. The steps depend on that order, and the tests call them early, twice or over leftovers
 * to see which code comes back and that a refused step changes no items. Most items are filed
 * under the requestID, but the registration itself is filed under the source key, so two
 * registrations of one file compete for a single place. The final test lets eight processes
 * publish at once over a store in a folder.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "app/records/registration_transactions.h"
#include "platform/random/random_uuid.h"
#include "records_test_support.h"
#include "registry/credential_envelope.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {
namespace {

using namespace recordstest;
namespace registry = SectorProbeRegistry;

// The credential each registration version carries.
Bytes credentialFor(const SampleContainer& container, int64_t version) {
    // Up to version 2 the credential is the bare password. Version 3 wraps it in an envelope with
    // a key file, and version 4 adds a backup to that.
    if (version <= 2) return bytesOf("correct horse");
    const Bytes password = bytesOf("correct horse");
    const std::vector<Bytes> keyFiles{container.capability()};
    if (version == 3) return SectorProbeCredentialEnvelope::encodeCredentials(password, keyFiles, std::nullopt);
    const Bytes backup = patternBytes(200, 9);
    return SectorProbeCredentialEnvelope::encodeCredentials(password, keyFiles, std::span<const uint8_t>(backup));
}

// Splits at the same version as credentialFor, so the two must change together: an envelope
// publisher handed a bare password answers EINVAL.
void publish(const SectorProbeRegistration& registration, const Bytes& credential, const Bytes& capability) {
    if (registration.version <= 2)
        registry::publishPasswordRegistration(registration, credential, capability);
    else
        registry::publishEnvelopeRegistration(registration, credential, capability);
}

// Sees the session services alone; whatever a test stores elsewhere isn't counted.
size_t itemCount(ScopedRecordsStore& store) { return store.snapshot(sessionServices()).size(); }

class RegistrationLifecycleTest : public ::testing::TestWithParam<StoreKind> {};

// The undisturbed path, with the item set checked after each step. Retire and finalize are both
// run twice, since a caller that was interrupted must be able to repeat them and get 0 again.
TEST_P(RegistrationLifecycleTest, PublishClaimRetireFinalizeLeavesNothingOfAnyVersion) {
    for (const int64_t version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        // Built inside the loop, so each version starts from an empty store and leftovers of one
        // can't hide a fault in the next.
        ScopedRecordsStore store(GetParam());
        const SampleContainer container;
        const auto registration = container.registration(version);
        const Bytes credential = credentialFor(container, version);
        const Bytes capability = container.capability();

        ASSERT_EQ(outcomeOf([&] { publish(registration, credential, capability); }), 0);
        const std::string request = registration.requestID.text();
        EXPECT_TRUE(store.items().exists(handover::kIntentService, request).value());
        EXPECT_TRUE(store.items().exists(handover::kReaderOriginService, request).value());
        EXPECT_EQ(store.items().read(handover::kCredentialService, request).value(), credential);
        // Looked up by source key, unlike the three items above, which use the request. This is
        // the place a second registration of the same file would collide with.
        const auto stored = store.items().read(handover::kRegistrationService, registration.sourceKey());
        ASSERT_TRUE(stored);
        EXPECT_EQ(SectorProbeRegistration::decode(std::string(stored.value().begin(), stored.value().end())),
                  registration);

        // The extension's side: claim, serve, close.
        const KeychainData taken = registry::claim(registration, randomUuid());
        // The claim returns exactly the bytes that were published, whether password or envelope.
        EXPECT_EQ(taken, credential);
        EXPECT_TRUE(store.items().exists(handover::kWorkerService, request).value());
        // Finalizing is refused while the claim is still open, as there is no closed marker yet.
        EXPECT_EQ(outcomeOf([&] { registry::finalizeRegistration(registration); }), EBUSY);
        // Retirement depends on this marker; without it the next step would answer EBUSY.
        registry::writeClosedMarker(registration);

        ASSERT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), 0);
        const auto retired = store.snapshot(sessionServices());
        // Retirement removes everything but the closed marker, which is left for finalize to take
        // away.
        ASSERT_EQ(retired.size(), 1u);
        EXPECT_EQ(retired.begin()->first.first, handover::kClosedService);
        EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), 0);

        ASSERT_EQ(outcomeOf([&] { registry::finalizeRegistration(registration); }), 0);
        EXPECT_EQ(itemCount(store), 0u);
        // With no items left, finalizing again still counts as success.
        EXPECT_EQ(outcomeOf([&] { registry::finalizeRegistration(registration); }), 0);
    }
}

// Every refusal here has to happen before the first item is added. The count is taken after each
// group, so a stray write is traced to the group that caused it.
TEST_P(RegistrationLifecycleTest, RefusedPublicationsWriteNothing) {
    ScopedRecordsStore store(GetParam());
    const SampleContainer container;
    const Bytes capability = container.capability();
    const Bytes password = bytesOf("pw");

    // Without capability, or writable, in this edition: refused before any item.
    auto registration = container.registration(2);
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(registration, password, std::nullopt); }),
              kUnverifiedStream);
    // The same version and capability as the accepted case, but not read-only; that is enough for
    // the policy error.
    auto writable = container.registration(2, false);
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(writable, password, capability); }),
              kUnverifiedStream);
    EXPECT_EQ(itemCount(store), 0u);

    // Malformed input.
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(registration, Bytes(512, 'x'), capability); }),
              EINVAL);
    EXPECT_EQ(outcomeOf([&] {
                  // The explicit length of 3 keeps the zero byte in the string. Built from the
                  // literal alone it would end after the a and be an ordinary password.
                  registry::publishPasswordRegistration(registration, bytesOf(std::string("a\0b", 3)), capability);
              }),
              EINVAL);
    // Bare password bytes are not an envelope, and the registration is of version 2.
    EXPECT_EQ(outcomeOf([&] { registry::publishEnvelopeRegistration(registration, password, capability); }), EINVAL);
    auto v3 = container.registration(3);
    // A real envelope, but the one with a backup that belongs to version 4, offered for version 3.
    EXPECT_EQ(outcomeOf([&] { registry::publishEnvelopeRegistration(v3, credentialFor(container, 4), capability); }),
              EINVAL);
    auto longLived = container.registration(2);
    // One second over: registration() uses 300, which is accepted.
    longLived.expiresAt = longLived.createdAt.adding(301);
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(longLived, password, capability); }), ESTALE);
    auto mark = container.registration(2);
    // Fifteen characters in all, which is refused as malformed input with EINVAL and not with the
    // ESTALE of a bad lifetime.
    mark.ownedBusyMark = "M:" + std::string(13, 'x');
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(mark, password, capability); }), EINVAL);
    EXPECT_EQ(itemCount(store), 0u);

    // A capability of another file.
    const SampleContainer other(64 * 1024, 77);
    // Both files have the same length and differ in content and identity, so the size can't be
    // what gives the capability away.
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(registration, password, other.capability()); }),
              ESTALE);
    EXPECT_EQ(itemCount(store), 0u);

    // Main thread.
    {
        // Nothing has been published, yet retire and finalize also answer EDEADLK: the thread is
        // checked without regard to the state of the store.
        AsMainThreadHere main;
        EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(registration, password, capability); }),
                  EDEADLK);
        EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), EDEADLK);
        EXPECT_EQ(outcomeOf([&] { registry::finalizeRegistration(registration); }), EDEADLK);
    }
    EXPECT_EQ(itemCount(store), 0u);
}

TEST_P(RegistrationLifecycleTest, LeftoversRefuseAPublication) {
    ScopedRecordsStore store(GetParam());
    const SampleContainer container;
    const Bytes capability = container.capability();
    const Bytes password = bytesOf("pw");
    const auto first = container.registration(2);
    ASSERT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(first, password, capability); }), 0);

    // Twice for the same file: EBUSY, nothing new.
    const auto before = store.snapshot(sessionServices());
    // A new requestID for the same file. It is stopped by the source key, while the repeated first
    // one would collide on its request as well.
    const auto second = container.registration(2);
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(second, password, capability); }), EBUSY);
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(first, password, capability); }), EBUSY);
    // Compares contents too, so overwriting an item in place would be noticed although the number
    // stays the same.
    EXPECT_EQ(store.snapshot(sessionServices()), before);

    // An expired leftover at the source key: ESTALE, nothing written.
    store.items().remove(handover::kRegistrationService, std::nullopt);
    auto expired = container.registration(2);
    // Created 400 seconds ago and expired 100 seconds ago. The lifetime itself is a valid 300, so
    // expiry is the sole thing wrong with it.
    expired.createdAt = ReferenceDate::now().adding(-400);
    expired.expiresAt = expired.createdAt.adding(300);
    const std::string expiredJSON = expired.encode();
    // Written directly, since publishing would refuse an expired registration. The items of the
    // first publication other than its registration are still there, under another request.
    store.items().write(handover::kRegistrationService, expired.sourceKey(), bytesOf(expiredJSON));
    const auto withLeftover = store.snapshot(sessionServices());
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(second, password, capability); }), ESTALE);
    EXPECT_EQ(store.snapshot(sessionServices()), withLeftover);

    // A registration whose closed marker exists: EBUSY.
    store.items().remove(handover::kRegistrationService, std::nullopt);
    // The marker carries the requestID of second, so this very request counts as finished and
    // can't be published again, even though the source key is free.
    store.items().add(handover::kClosedService, second.requestID.text(), bytesOf(second.encode()));
    const auto closed = store.snapshot(sessionServices());
    EXPECT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(second, password, capability); }), EBUSY);
    EXPECT_EQ(store.snapshot(sessionServices()), closed);
}

// An intent under the same requestID is met by the add itself and not by an earlier check, so the
// keychain's duplicateItem comes through instead of EBUSY. The leftover stays and nothing is added
// beside it.
TEST_P(RegistrationLifecycleTest, ALeftoverIntentStopsTheFirstAdd) {
    ScopedRecordsStore store(GetParam());
    const SampleContainer container;
    const auto registration = container.registration(2);
    store.items().add(handover::kIntentService, registration.requestID.text(), bytesOf(registration.encode()));
    EXPECT_EQ(
        outcomeOf([&] { registry::publishPasswordRegistration(registration, bytesOf("pw"), container.capability()); }),
        KeychainError::duplicateItem);
    const auto left = store.snapshot(sessionServices());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first.first, handover::kIntentService);
}

// Three states of a claimed registration: not yet closed, a reader origin that names another
// request, and a source key taken over by a newer registration. The first two refuse, the third
// succeeds without touching the newer record.
TEST_P(RegistrationLifecycleTest, RetirementWaitsForTheCloseAndKeepsANewerRecord) {
    ScopedRecordsStore store(GetParam());
    const SampleContainer container;
    const auto registration = container.registration(3);
    const Bytes credential = credentialFor(container, 3);
    ASSERT_EQ(outcomeOf([&] { publish(registration, credential, container.capability()); }), 0);
    registry::claim(registration, randomUuid());

    // No closed marker: EBUSY, nothing removed.
    const auto claimed = store.snapshot(sessionServices());
    EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), EBUSY);
    // A refusal must leave all items alone, or a session still in use would lose part of its
    // records.
    EXPECT_EQ(store.snapshot(sessionServices()), claimed);

    // A reader origin of another registration: ESTALE.
    registry::writeClosedMarker(registration);
    const std::string request = registration.requestID.text();
    const auto origin = store.items().read(handover::kReaderOriginService, request).value();
    auto foreign = registry::ReaderOrigin::decode(std::string(origin.begin(), origin.end()));
    // Changes nothing but the requestID inside the record. The item stays under the right account,
    // so the mismatch can be found only by decoding it.
    foreign.record.requestID = randomUuid();
    store.items().write(handover::kReaderOriginService, request, bytesOf(foreign.encode()));
    EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), ESTALE);
    // Puts the original bytes back so that the next retirement is judged by the newer registration
    // alone.
    store.items().write(handover::kReaderOriginService, request, origin);

    // A newer hand-over of the same file took the source key.
    const auto newer = container.registration(3);
    // The same container gives the same source key, so this write replaces the older registration.
    store.items().write(handover::kRegistrationService, newer.sourceKey(), bytesOf(newer.encode()));
    EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), 0);
    const auto kept = store.items().read(handover::kRegistrationService, newer.sourceKey());
    ASSERT_TRUE(kept);
    // Retirement has to compare the record before removing it. Deleting by source key alone would
    // take away the newer registration.
    EXPECT_EQ(SectorProbeRegistration::decode(std::string(kept.value().begin(), kept.value().end())), newer);
    EXPECT_FALSE(store.items().exists(handover::kIntentService, request).value());
    EXPECT_FALSE(store.items().exists(handover::kWorkerService, request).value());
    // The closed marker is filed under the old request, so finalizing works while the newer
    // registration remains.
    EXPECT_EQ(outcomeOf([&] { registry::finalizeRegistration(registration); }), 0);
    EXPECT_FALSE(store.items().exists(handover::kClosedService, request).value());
}

// A write failure is removed together with the claim it belongs to. Both versions below hold the
// same receipt and differ in the error code: 0 is refused, EIO is accepted.
TEST_P(RegistrationLifecycleTest, WriteFailuresGoWithRetirementOnlyWhenTheyAreThisClaims) {
    ScopedRecordsStore store(GetParam());
    const SampleContainer container;
    const auto registration = container.registration(3);
    ASSERT_EQ(outcomeOf([&] { publish(registration, credentialFor(container, 3), container.capability()); }), 0);
    registry::claim(registration, randomUuid());
    registry::writeClosedMarker(registration);
    const std::string request = registration.requestID.text();
    const auto receiptBytes = store.items().read(handover::kWorkerService, request).value();
    // Decoded from the store because the claim made it; a receipt built by hand would not match
    // this claim.
    const auto receipt = SectorProbeWorkerReceipt::decode(std::string(receiptBytes.begin(), receiptBytes.end()));

    // Left by something else: retirement stops with ESTALE and it stays.
    store.items().add(handover::kWriteFailureService, request, bytesOf(SectorProbeWriteFailure{receipt, 0}.encode()));
    // A failure with code 0 records no error, so it can't come from a failed write. Retirement
    // stops and leaves it in place.
    EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), ESTALE);
    EXPECT_TRUE(store.items().exists(handover::kWriteFailureService, request).value());

    // Overwrites the item, as an add would collide with the one that was just kept.
    store.items().write(handover::kWriteFailureService, request,
                        bytesOf(SectorProbeWriteFailure{receipt, EIO}.encode()));
    EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), 0);
    EXPECT_FALSE(store.items().exists(handover::kWriteFailureService, request).value());
    EXPECT_EQ(outcomeOf([&] { registry::finalizeRegistration(registration); }), 0);
    EXPECT_TRUE(store.snapshot(sessionServices()).empty());
}

// Six test bodies over two stores give twelve tests.
INSTANTIATE_TEST_SUITE_P(Stores, RegistrationLifecycleTest, ::testing::Values(StoreKind::memory, StoreKind::handOver),
                         storeName);

TEST(RegistrationChecks, AnswerTheLifetime) {
    const SampleContainer container;
    auto registration = container.registration(2);
    registration.expiresAt = registration.createdAt.adding(120.5);
    // The answer is the full span from creation to expiry. Creation lies a second back, so the
    // time remaining would be about 119.5, not 120.5.
    EXPECT_DOUBLE_EQ(registration.validate(ReferenceDate::now(), uint32_t(getuid()), true), 120.5);
    // Each row breaks one rule of a valid registration. The logical size, for example, drops from
    // 65536 to 65535 and is no longer a whole number of 512-byte sectors. The busy mark is the one
    // row that gives EINVAL instead of ESTALE.
    const auto table = std::vector<std::pair<std::function<void(SectorProbeRegistration&)>, int>>{
        {[](auto& r) { r.expiresAt = r.createdAt.adding(301); }, ESTALE},
        {[](auto& r) { r.logicalSize -= 1; }, ESTALE},
        {[](auto& r) { r.headerDigest.pop_back(); }, ESTALE},
        {[](auto& r) { r.ownedBusyMark = "M:" + std::string(13, 'x'); }, EINVAL},
        {[](auto& r) { r.version = 4, r.readOnly = false; }, ESTALE},
    };
    for (const auto& [change, code] : table) {
        // A fresh registration for each row, so that the changes don't add up.
        auto changed = container.registration(2);
        change(changed);
        EXPECT_EQ(outcomeOf([&] { changed.validate(ReferenceDate::now(), uint32_t(getuid()), true); }), code);
    }
}

// Needs the hand-over store: after fork each child would have a private copy of a memory store,
// and all eight would succeed.
TEST(RegistrationPublicationRace, EightProcessesLeaveOneConsistentRegistration) {
    ScopedRecordsStore store(StoreKind::handOver);
    const SampleContainer container;
    // Made before the forks, so all eight publish the same requestID and source key and meet on
    // every item.
    const auto registration = container.registration(3);
    const Bytes credential = credentialFor(container, 3);
    const Bytes capability = container.capability();

    int start[2];
    // Serves as a starting gate. No byte is ever written; the children wait for end of file.
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // The child has to close its copy of the write end. While any copy is open, read
            // doesn't report end of file and the children would wait forever.
            close(start[1]);
            char go;
            // Returns 0 once the parent and all children have closed the write end, which can't
            // happen before the last fork.
            while (read(start[0], &go, 1) > 0) {
            }
            const int outcome = outcomeOf([&] { publish(registration, credential, capability); });
            // _exit skips destructors and exit handlers. Otherwise a child could remove the
            // scratch folder the others are still using. The codes are 0 for success, 1 for EBUSY,
            // 2 for a duplicate item and 3 for anything else.
            _exit(outcome == 0 ? 0 : outcome == EBUSY ? 1 : outcome == KeychainError::duplicateItem ? 2 : 3);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]);  // all children start now
    std::map<int, int> outcomes;
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code to count, so it fails the test here.
        ASSERT_TRUE(WIFEXITED(status));
        ++outcomes[WEXITSTATUS(status)];
    }
    EXPECT_EQ(outcomes[0], 1);
    // A loser may be stopped by the check for existing items or by the add itself, depending on
    // timing, so just the sum of the two is fixed.
    EXPECT_EQ(outcomes[1] + outcomes[2], 7);
    EXPECT_EQ(outcomes[3], 0);

    const auto items = store.snapshot(sessionServices());
    // Intent, reader origin, credential and registration, all from the one winner. More or fewer
    // would mean that a loser left something behind or cleaned up items that weren't its own.
    EXPECT_EQ(items.size(), 4u);
    const std::string request = registration.requestID.text();
    for (const auto& [key, bytes] : items) {
        if (key.first == handover::kCredentialService) {
            EXPECT_EQ(bytes, credential);
        } else if (key.first == handover::kReaderOriginService) {
            EXPECT_EQ(registry::ReaderOrigin::decode(std::string(bytes.begin(), bytes.end())).record, registration);
        } else {
            EXPECT_TRUE(key.first == handover::kIntentService || key.first == handover::kRegistrationService);
            EXPECT_EQ(SectorProbeRegistration::decode(std::string(bytes.begin(), bytes.end())), registration);
        }
    }
    // And it goes through its whole life.
    registry::claim(registration, randomUuid());
    // The closed marker has to come before retire, and retire before finalize. The calls are bare,
    // so a refusal at any step throws and fails the test.
    registry::writeClosedMarker(registration);
    registry::retireRegistration(registration);
    registry::finalizeRegistration(registration);
    EXPECT_TRUE(store.snapshot(sessionServices()).empty());
}

}  // namespace
}  // namespace tessarine
