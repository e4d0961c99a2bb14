/*
 * Writes, checks and deletes the keychain items that together make up one hand-over. All its state
 * lives in those items: the record is keyed by the file's source key, the others by the request
 * ID. A hand-over passes through publishRegistration, retireRegistration and finalizeRegistration
 * in that order, and each refuses with EBUSY while the stored items do not fit its stage. The
 * removal helpers count an absent item as success, so a stage that stopped halfway can be run
 * again.
 */
#include "app/records/registration_transactions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/records/record_items.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"
#include "registry/write_failures.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine::SectorProbeRegistry {
namespace {

[[noreturn]] void failTransaction(int code) { throw PlatformError::posix(code); }

// An empty password passes; 511 bytes are accepted and 512 refused.
bool isBarePassword(std::span<const uint8_t> password) {
    return password.size() <= 511 && std::find(password.begin(), password.end(), uint8_t(0)) == password.end();
}

// Tests presence only, whatever the items hold. Retirement and finalisation both stop on it before
// they delete anything.
bool credentialOrTransportLeft(const SectorProbeRegistration& registration) {
    const std::string request = registration.requestID.text();
    return records::itemExists(handover::kCredentialService, request) ||
           records::itemExists(handover::kTransportReceiptService, request);
}

// Whether the source-key record or the intent still holds the registration.
bool stillPublished(const SectorProbeRegistration& registration) {
    // The source key belongs to the file, not to the request, so a newer hand-over of the same
    // file may own this record. Only an equal registration counts; for the intent, keyed by
    // request ID, existence is enough.
    if (const auto current = loadRegistration(registration.sourceKey(), false); current && *current == registration)
        return true;
    return loadIntent(registration.requestID).has_value();
}

// The returned function holds a reference to the registration and must not outlive it; the callers
// here use it up within one removeMatchingItem call.
KeychainItems::Accept registrationAcceptance(const SectorProbeRegistration& registration) {
    return [&registration](const KeychainData& data) { return storedRegistrationMatches(data, registration); };
}

}  // namespace

bool credentialMatchesRegistration(std::span<const uint8_t> credential,
                                   const SectorProbeRegistration& registration) noexcept {
    return acceptsCredential(registration, KeychainData(credential.begin(), credential.end()));
}

void publishPasswordRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> password,
                                 Capability sourceCapability) {
    handover::refuseMainThread();
    if (registration.version > 2 || !isBarePassword(password)) failTransaction(EINVAL);
    publishRegistration(registration, password, sourceCapability);
}

void publishEnvelopeRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> envelope,
                                 Capability sourceCapability) {
    handover::refuseMainThread();
    // The envelope is tested before anything is stored, so one that the claim would not accept is
    // never published.
    if ((registration.version != 3 && registration.version != 4) ||
        !credentialMatchesRegistration(envelope, registration))
        failTransaction(EINVAL);
    publishRegistration(registration, envelope, sourceCapability);
}

void publishRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> credential,
                         Capability sourceCapability) {
    handover::refuseMainThread();
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), true);
    if (StorageBuildPolicy::readOnlyMountsOnly()) {
        if (!sourceCapability || !registration.readOnly)
            throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::unverifiedStream);
        const TVCKeyFileCapability capability = TVCKeyFileCapability::fromTransferData(*sourceCapability);
        // The descriptors are used only inside the callback. A mismatch leaves it as an exception,
        // before the first item is added.
        TVCKeyFileCapability::withReadOnlyDescriptors(std::span(&capability, 1), [&](std::span<const int32_t> fds) {
            verifySourceDescriptor(registration, fds);
        });
    }
    // These two checks refuse early, but the adds below decide: if two publications for one file
    // both get past here, the second fails at the source-key record, with its own intent and
    // credential already stored.
    if (loadRegistration(registration.sourceKey(), true)) failTransaction(EBUSY);
    if (isClosed(registration)) failTransaction(EBUSY);

    const std::string request = registration.requestID.text();
    // The intent and the source-key record hold the same text, so one acceptance test serves for
    // removing either.
    const std::string json = registration.encode();
    // Goes first so that a publication that breaks off later still shows: stillPublished finds the
    // intent, and finalisation refuses until retirement has removed it.
    records::addItem(handover::kIntentService, request, records::bytesOf(json));
    if (sourceCapability) {
        const ReaderOrigin origin{registration, KeychainData(sourceCapability->begin(), sourceCapability->end())};
        records::addItem(handover::kReaderOriginService, request, records::bytesOf(origin.encode()));
    }
    records::addItem(handover::kCredentialService, request, credential);
    records::addItem(handover::kRegistrationService, registration.sourceKey(), records::bytesOf(json));
}

void verifySourceDescriptor(const SectorProbeRegistration& registration, std::span<const int32_t> descriptors) {
    if (descriptors.empty()) failTransaction(EINVAL);
    StorageBuildPolicy::requireReadDescriptor(descriptors[0]);
    registration.verifySource(SectorProbeSourceIdentity::fromDescriptor(descriptors[0]));
}

void removeMatchingItem(std::string_view service, std::string_view account, bool toleratePresent,
                        const KeychainItems::Accept& accept) {
    const auto taken = records::consumeItem(service, account, accept);
    if (taken) return;
    // itemNotFound covers both an absent item and one that `accept` refused. The read below tells
    // them apart: no data means nothing was left to remove, while data means that something else
    // is stored there.
    if (taken.status() != KeychainError::itemNotFound) throw taken.error();
    if (!handover::readItem(service, account)) return;
    if (!toleratePresent) failTransaction(ESTALE);
}

void removeReaderOrigin(const SectorProbeRegistration& registration) {
    const std::string request = registration.requestID.text();
    const auto data = handover::readItem(handover::kReaderOriginService, request);
    if (!data) return;
    const ReaderOrigin origin = ReaderOrigin::decode(handover::textOf(*data));
    if (!(origin.record == registration)) failTransaction(ESTALE);
    removeMatchingItem(handover::kReaderOriginService, request, false, [&](const KeychainData& stored) {
        // The item is compared again as it is taken, since it may have changed after the read
        // above. Text that no longer decodes counts as no match, which ends in ESTALE if the item
        // is still there.
        try {
            return ReaderOrigin::decode(handover::textOf(stored)) == origin;
        } catch (...) {
            return false;
        }
    });
}

void removeWorkerReceipt(const SectorProbeRegistration& registration) {
    const std::string request = registration.requestID.text();
    const auto data = handover::readItem(handover::kWorkerService, request);
    if (!data) return;
    const SectorProbeWorkerReceipt receipt = SectorProbeWorkerReceipt::decode(handover::textOf(*data));
    // Runs before the take, so a receipt refused here stays stored.
    receipt.validate(registration);
    removeMatchingItem(handover::kWorkerService, request, false,
                       [&](const KeychainData& stored) { return storedWorkerReceiptMatches(stored, receipt); });
}

void removeWriteFailure(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    const std::string request = registration.requestID.text();
    // There is no expected value to compare with, so any failure is taken whose worker fits the
    // registration and whose code is a defined POSIX one. A stored code of 0 is refused, stays in
    // place and leads to ESTALE below.
    const auto taken = records::consumeItem(handover::kWriteFailureService, request, [&](const KeychainData& stored) {
        try {
            const auto failure = SectorProbeWriteFailure::decode(handover::textOf(stored));
            failure.worker.validate(registration);
            return failure.code >= 1 && isDefinedPosixCode(failure.code);
        } catch (...) {
            return false;
        }
    });
    if (taken) return;
    if (taken.status() != KeychainError::itemNotFound) throw taken.error();
    if (records::itemExists(handover::kWriteFailureService, request)) failTransaction(ESTALE);
}

void retireRegistration(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    if (!isClosed(registration)) failTransaction(EBUSY);
    if (credentialOrTransportLeft(registration)) failTransaction(EBUSY);
    removeWriteFailure(registration);
    removeReaderOrigin(registration);
    // Tolerates another record, because a newer hand-over may already hold this file's key. The
    // intent below is keyed by this request alone, so a foreign one there is an error.
    removeMatchingItem(handover::kRegistrationService, registration.sourceKey(), true,
                       registrationAcceptance(registration));
    removeWorkerReceipt(registration);
    removeMatchingItem(handover::kIntentService, registration.requestID.text(), false,
                       registrationAcceptance(registration));
    if (stillPublished(registration)) failTransaction(EBUSY);
}

void finalizeRegistration(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), false);
    if (stillPublished(registration)) failTransaction(EBUSY);
    if (credentialOrTransportLeft(registration)) failTransaction(EBUSY);
    // Retirement has run these three already; repeating them costs nothing when the items are gone
    // and clears any stored since.
    removeWriteFailure(registration);
    removeReaderOrigin(registration);
    removeWorkerReceipt(registration);
    // Must stay last: retirement demands this marker, and publication refuses the request while it
    // exists. If a step above throws, the marker is still there and the sequence can be repeated.
    removeMatchingItem(handover::kClosedService, registration.requestID.text(), false,
                       registrationAcceptance(registration));
}

}  // namespace tessarine::SectorProbeRegistry
