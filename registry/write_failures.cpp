/*
 * Keeps at most one write failure per registration request as a keychain item and ties it to the
 * worker receipt of the current claim. Receipts and failures are separate keychain services, both
 * filed under the request ID, so one registration finds both. Loading a failure first decodes the
 * item, then loads the receipt and compares the two; publishing runs the same load before and, on
 * a collision, after its own add. A record that cannot be tied to the current claim ends in ESTALE
 * instead of being passed on.
 */
#include "registry/write_failures.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "registry/hand_over_services.h"
#include "registry/hand_over_store.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"

namespace tessarine::SectorProbeRegistry {
namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

void validateAnyTime(const SectorProbeRegistration& registration) {
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), false);
}

}  // namespace

// The range is tested first because glibc also has a name for 0. An unassigned number inside the
// range, such as 41, gets a null name and is refused.
bool isDefinedPosixCode(int32_t code) noexcept { return code >= 1 && code <= 133 && strerrorname_np(code); }

std::optional<SectorProbeWorkerReceipt> loadWorkerReceipt(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    validateAnyTime(registration);
    const auto current = loadRegistration(registration.sourceKey(), false);
    // The whole record is compared, so a newer registration filed under the same source key makes
    // this one stale before its receipt is even read.
    if (!current || !(*current == registration)) fail(ESTALE);
    const auto data = handover::readItem(handover::kWorkerService, registration.requestID.text());
    if (!data) return std::nullopt;
    auto receipt = SectorProbeWorkerReceipt::decode(handover::textOf(*data));
    receipt.validate(registration);
    return receipt;
}

std::optional<SectorProbeWriteFailure> loadWriteFailure(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    validateAnyTime(registration);
    const auto data = handover::readItem(handover::kWriteFailureService, registration.requestID.text());
    if (!data) return std::nullopt;
    auto failure = SectorProbeWriteFailure::decode(handover::textOf(*data));
    failure.worker.validate(registration);
    if (!isDefinedPosixCode(failure.code)) fail(EINVAL);
    // A failure left by an earlier claim is not the current claim's.
    const auto receipt = loadWorkerReceipt(registration);
    // A failure whose receipt is gone counts as stale too; it is not reported as "none".
    if (!receipt || !(*receipt == failure.worker)) fail(ESTALE);
    return failure;
}

void publishWriteFailure(const SectorProbeRegistration& registration, int32_t code) {
    handover::refuseMainThread();
    const auto receipt = loadWorkerReceipt(registration);
    if (!receipt) fail(ESTALE);
    if (!(SectorProbeWorkerIdentity::forCurrentProcess() == receipt->worker)) fail(ESTALE);
    if (isClosed(registration)) fail(ESTALE);
    const SectorProbeWriteFailure failure{*receipt, code};
    // Both checks run before anything is stored, as loadWriteFailure applies them to what it reads
    // back.
    receipt->validate(registration);
    if (!isDefinedPosixCode(code)) fail(EINVAL);
    // The first failure stands whatever its code: with EIO stored, a later ENOSPC returns here and
    // is dropped. A stored failure of another claim throws ESTALE instead.
    if (loadWriteFailure(registration)) return;

    const std::string text = failure.encode();
    try {
        KeychainBackend::shared().perform([&](KeychainItems& items) {
            // The add never replaces an item, so the keychain itself decides between two writers
            // that both passed the check above.
            items.add(handover::kWriteFailureService, registration.requestID.text(),
                      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        });
    } catch (const KeychainError& error) {
        if (error.status() != KeychainError::duplicateItem) throw;
        // Another failing write got there first.
        if (!loadWriteFailure(registration)) fail(ESTALE);
    }
}

}  // namespace tessarine::SectorProbeRegistry
