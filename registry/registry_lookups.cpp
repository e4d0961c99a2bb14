#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "platform/thread/main_thread.h"
#include "registry/hand_over_services.h"
#include "registry/hand_over_store.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"

namespace tessarine {

namespace handover {

std::optional<KeychainData> readItem(std::string_view service, std::string_view account) {
    auto result = KeychainBackend::shared().perform([&](KeychainItems& items) { return items.read(service, account); });
    if (result) return std::move(result).value();
    if (result.status() == KeychainError::itemNotFound) return std::nullopt;
    throw result.error();
}

void refuseMainThread() {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
}

}  // namespace handover

std::string SectorProbeRegistration::sourceKey() const {
    return sectorProbeSourceKey(identifier, sourceDevice, sourceInode);
}

void SectorProbeRegistration::verifySource(const SectorProbeSourceIdentity& source) const {
    validate(ReferenceDate::now(), uint32_t(getuid()), true);
    if (source.sourceKey() != sourceKey() || source.length != sourceLength || source.headerDigest != headerDigest)
        throw PlatformError::posix(ESTALE);
}

namespace SectorProbeRegistry {

std::optional<SectorProbeRegistration> loadRegistration(std::string_view sourceKey, bool requireUnexpired) {
    handover::refuseMainThread();
    const auto data = handover::readItem(handover::kRegistrationService, sourceKey);
    if (!data) return std::nullopt;
    return registrationFromItem(handover::textOf(*data), sourceKey, requireUnexpired);
}

SectorProbeRegistration registrationFromItem(std::string_view text, std::string_view sourceKey, bool requireUnexpired) {
    auto registration = SectorProbeRegistration::decode(text);
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), requireUnexpired);
    if (registration.sourceKey() != sourceKey) throw PlatformError::posix(ESTALE);
    return registration;
}

std::optional<SectorProbeRegistration> loadIntent(const Uuid& requestID) {
    handover::refuseMainThread();
    const auto data = handover::readItem(handover::kIntentService, requestID.text());
    if (!data) return std::nullopt;
    auto intent = SectorProbeRegistration::decode(handover::textOf(*data));
    intent.validate(ReferenceDate::now(), uint32_t(getuid()), false);
    if (!(intent.requestID == requestID)) throw PlatformError::posix(ESTALE);
    return intent;
}

void requireCurrentRecords(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), false);
    if (const auto intent = loadIntent(registration.requestID); intent && !(*intent == registration))
        throw PlatformError::posix(ESTALE);
    if (const auto current = loadRegistration(registration.sourceKey(), false); current && !(*current == registration))
        throw PlatformError::posix(ESTALE);
}

namespace {

template <class Record>
bool decodesTo(std::span<const uint8_t> data, const Record& expected) noexcept {
    try {
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        return Record::decode(text) == expected;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool storedRegistrationMatches(std::span<const uint8_t> data, const SectorProbeRegistration& registration) noexcept {
    return decodesTo(data, registration);
}

bool storedWorkerReceiptMatches(std::span<const uint8_t> data, const SectorProbeWorkerReceipt& receipt) noexcept {
    return decodesTo(data, receipt);
}

}  // namespace SectorProbeRegistry
}  // namespace tessarine
