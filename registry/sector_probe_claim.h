#pragma once

// Taking a handed-over registration: one worker process claims it by adding
// its receipt only if absent, takes the credential once, and leaves a closed
// marker (or removes its own receipt) when it lets go. Every operation throws
// POSIX EDEADLK on the main thread, the POSIX errors of validation (ESTALE for
// a registration that is no longer current or closed, EBUSY for one another
// worker holds), KeychainError for store failures (itemNotFound for a missing
// or refused credential) and RecordDecodingError.

#include <functional>
#include <mutex>
#include <string_view>

#include "base/values/uuid.h"
#include "platform/keychain/keychain_items.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_records.h"

namespace tessarine {

namespace SectorProbeRegistry {

// Claims the registration under `claimID` and returns the credential bytes.
// A failure after the receipt was written rolls the claim back first
// (registrations of version 2 and later).
KeychainData claim(const SectorProbeRegistration& registration, const Uuid& claimID);

// Whether a credential item is one the registration's claim may take: for
// versions 1 and 2 a password of under 512 bytes without a zero byte, for
// later versions an envelope of the version's kind (a header backup only for
// read-only registrations). Never throws.
bool acceptsCredential(const SectorProbeRegistration& registration, const KeychainData& data) noexcept;

// Undoes what a failed claim of this process left: true when it wrote the
// closed marker (the credential was spent), false when there was nothing of
// its own to undo or the receipt was removed because the registration was
// replaced meanwhile.
bool rollbackClaim(const SectorProbeRegistration& registration, const Uuid& claimID);

// Removes the worker receipt under `account` when it equals `expected`. Another
// receipt there is ESTALE unless `tolerateMismatch`.
void takeMatchingReceipt(const SectorProbeWorkerReceipt& expected, std::string_view account, bool tolerateMismatch);

// Whether the closed marker of the registration's request is there; ESTALE
// when it holds something else.
bool isClosed(const SectorProbeRegistration& registration);

// Adds the closed marker unless it is there already.
void writeClosedMarker(const SectorProbeRegistration& registration);

// ESTALE unless the registration is its request's intent or the current one
// for its file.
void requireKnownRegistration(const SectorProbeRegistration& registration);

}  // namespace SectorProbeRegistry

// The registry work of a claim: the functions above unless a caller goes
// through a port of its own.
struct SectorProbeClaimOperations {
    std::function<KeychainData(const SectorProbeRegistration&, const Uuid&)> claim = SectorProbeRegistry::claim;
    std::function<bool(const SectorProbeRegistration&, const Uuid&)> rollbackClaim = SectorProbeRegistry::rollbackClaim;
    std::function<void(const SectorProbeRegistration&)> writeClosedMarker = SectorProbeRegistry::writeClosedMarker;
};

// The claim of one loaded resource, shared by its callbacks; the claim is
// made at most once.
class SectorProbeClaimState {
public:
    explicit SectorProbeClaimState(SectorProbeClaimOperations operations = {}, const Uuid& claimID = randomUuid())
        : operations_(std::move(operations)), claimID_(claimID) {}
    explicit SectorProbeClaimState(const Uuid& claimID) : SectorProbeClaimState({}, claimID) {}

    // Takes the credential; a failure is remembered for release().
    KeychainData claim(const SectorProbeRegistration& registration);
    // Closed marker for a claim that succeeded, rollback by claim ID for one
    // that failed, nothing otherwise. True when the release wrote (or found)
    // the closed marker, or the rollback did.
    bool release(const SectorProbeRegistration& registration);

    const Uuid& claimID() const noexcept { return claimID_; }

private:
    const SectorProbeClaimOperations operations_;
    std::mutex lock_;
    bool claimed_ = false;
    bool failed_ = false;
    const Uuid claimID_;
};

}  // namespace tessarine
