#include "registry/sector_probe_claim.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors/platform_error.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "registry/hand_over_store.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {
namespace {

[[noreturn]] void failClaim(int code) { throw PlatformError::posix(code); }

void validateNow(const SectorProbeRegistration& registration, bool requireUnexpired,
                 uint32_t user = uint32_t(getuid())) {
    registration.validate(ReferenceDate::now(), user, requireUnexpired);
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void addItem(std::string_view service, std::string_view account, const std::string& text) {
    KeychainBackend::shared().perform([&](KeychainItems& items) { items.add(service, account, bytesOf(text)); });
}

// Whether the stored registration is still this one. The application files
// registrations in this encoding, so an unchanged one is byte for byte the
// claim's own and needs no parse; any other text is decoded and checked.
bool isCurrentRegistration(const SectorProbeRegistration& registration, std::string_view encoded) {
    const std::string key = registration.sourceKey();
    const auto data = handover::readItem(handover::kRegistrationService, key);
    if (!data) return false;
    const std::string_view text = handover::textOf(*data);
    if (text == encoded) return true;
    return SectorProbeRegistry::registrationFromItem(text, key, true) == registration;
}

std::optional<SectorProbeWorkerIdentity> thisProcess() { return SectorProbeWorkerIdentity::forCurrentProcess(); }

// isClosed for a caller that has the user ID at hand.
bool isClosedFor(const SectorProbeRegistration& registration, uint32_t user) {
    validateNow(registration, false, user);
    const auto data = handover::readItem(handover::kClosedService, registration.requestID.text());
    if (!data) return false;
    try {
        if (SectorProbeRegistration::decode(handover::textOf(*data)) == registration) return true;
    } catch (const RecordDecodingError&) {
    }
    failClaim(ESTALE);
}

}  // namespace

namespace SectorProbeRegistry {

bool acceptsCredential(const SectorProbeRegistration& registration, const KeychainData& data) noexcept {
    if (registration.version < 3)
        return data.size() < 512 && std::find(data.begin(), data.end(), uint8_t(0)) == data.end();
    try {
        return SectorProbeCredentialEnvelope::decode(data, int(registration.version), registration.readOnly,
                                                     [](const SectorProbeCredentialEnvelope::Fields&) { return true; });
    } catch (...) {
        return false;
    }
}

KeychainData claim(const SectorProbeRegistration& registration, const Uuid& claimID) {
    handover::refuseMainThread();
    // One claim checks against one reading of the user ID.
    const uint32_t user = uint32_t(getuid());
    validateNow(registration, true, user);
    const auto worker = thisProcess();
    if (!worker || worker->owner != registration.owner) failClaim(ESTALE);
    const SectorProbeWorkerReceipt receipt{registration.version, registration, *worker, claimID};
    const std::string account = registration.requestID.text();
    // The receipt carries the registration's text, which is also what the stored one is compared with.
    const std::string encoded = registration.encode();
    try {
        addItem(handover::kWorkerService, account, receipt.encodeWith(encoded));
    } catch (const KeychainError& error) {
        if (error.status() == KeychainError::duplicateItem) failClaim(EBUSY);
        throw;
    }

    try {
        validateNow(registration, true, user);
        if (!isCurrentRegistration(registration, encoded)) failClaim(ESTALE);
        if (isClosedFor(registration, user)) failClaim(ESTALE);
        auto taken = KeychainBackend::shared().perform([&](KeychainItems& items) {
            return items.consume(handover::kCredentialService, account,
                                 [&](const KeychainData& data) { return acceptsCredential(registration, data); });
        });
        if (!taken) throw taken.error();
        return std::move(taken).value();
    } catch (...) {
        // Version 1 receipts carry no claim ID, so they are never taken back.
        if (registration.version >= 2) {
            try {
                rollbackClaim(registration, claimID);
            } catch (...) {
            }
        }
        throw;
    }
}

bool rollbackClaim(const SectorProbeRegistration& registration, const Uuid& claimID) {
    handover::refuseMainThread();
    if (registration.version < 2) return false;
    const std::string account = registration.requestID.text();
    const auto data = handover::readItem(handover::kWorkerService, account);
    if (!data) return false;
    const auto receipt = SectorProbeWorkerReceipt::decode(handover::textOf(*data));
    receipt.validate(registration);
    if (receipt.claimID != claimID) return false;
    const auto worker = thisProcess();
    if (!worker || !(*worker == receipt.worker)) return false;

    const auto credential = KeychainBackend::shared().perform(
        [&](KeychainItems& items) { return items.exists(handover::kCredentialService, account); });
    if (!credential && credential.status() != KeychainError::itemNotFound) throw credential.error();
    if (credential && credential.value()) return false;

    const auto current = loadRegistration(registration.sourceKey(), false);
    if (current && *current == registration) {
        if (isClosed(registration)) return false;
        requireKnownRegistration(registration);
        writeClosedMarker(registration);
        return true;
    }
    takeMatchingReceipt(receipt, account, false);
    return false;
}

void takeMatchingReceipt(const SectorProbeWorkerReceipt& expected, std::string_view account, bool tolerateMismatch) {
    const auto taken = KeychainBackend::shared().perform([&](KeychainItems& items) {
        return items.consume(handover::kWorkerService, account, [&](const KeychainData& data) {
            try {
                return SectorProbeWorkerReceipt::decode(handover::textOf(data)) == expected;
            } catch (...) {
                return false;
            }
        });
    });
    if (taken) return;
    if (taken.status() != KeychainError::itemNotFound) throw taken.error();
    if (!handover::readItem(handover::kWorkerService, account)) return;
    if (!tolerateMismatch) failClaim(ESTALE);
}

bool isClosed(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    return isClosedFor(registration, uint32_t(getuid()));
}

void writeClosedMarker(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    if (isClosed(registration)) return;
    requireKnownRegistration(registration);
    addItem(handover::kClosedService, registration.requestID.text(), registration.encode());
}

void requireKnownRegistration(const SectorProbeRegistration& registration) {
    validateNow(registration, false);
    if (const auto intent = loadIntent(registration.requestID); intent && *intent == registration) return;
    if (const auto current = loadRegistration(registration.sourceKey(), false); current && *current == registration)
        return;
    failClaim(ESTALE);
}

}  // namespace SectorProbeRegistry

KeychainData SectorProbeClaimState::claim(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    try {
        auto credential = operations_.claim(registration, claimID_);
        std::lock_guard guard(lock_);
        claimed_ = true;
        return credential;
    } catch (...) {
        std::lock_guard guard(lock_);
        failed_ = true;
        throw;
    }
}

bool SectorProbeClaimState::release(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    bool claimed = false;
    bool failed = false;
    {
        std::lock_guard guard(lock_);
        claimed = claimed_;
        failed = failed_;
    }
    if (claimed) {
        operations_.writeClosedMarker(registration);
        return true;
    }
    if (failed) return operations_.rollbackClaim(registration, claimID_);
    return false;
}

}  // namespace tessarine
