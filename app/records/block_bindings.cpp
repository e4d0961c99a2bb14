/*
 * Keeps encoded block bindings under two keychain services, one keyed by the device's block key
 * and one by the registration's request ID. A store first checks that the binding's registration
 * is still the published one, then adds the item only where none is found; an equal record already
 * there counts as done. Removal passes on a predicate that decodes the stored bytes, so the
 * decision rests on the whole binding and not on the key alone. Retirement joins both removals
 * behind its boot and closed checks.
 */
#include "app/records/block_bindings.h"

#include <unistd.h>

#include <cerrno>

#include "app/records/record_items.h"
#include "app/records/registration_transactions.h"
#include "base/errors/platform_error.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"

namespace tessarine::SectorProbeRegistry {
namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

// Compares the whole record, so a different registration published since under the same source key
// fails with ESTALE, just as a missing one does.
void requirePublished(const SectorProbeRegistration& registration) {
    const auto current = loadRegistration(registration.sourceKey(), false);
    if (!current || !(*current == registration)) fail(ESTALE);
}

// The predicate holds a reference to the binding and must not outlive it; the callers here use it
// within one call.
KeychainItems::Accept bindingAcceptance(const SectorProbeBlockBinding& binding) {
    return [&binding](const KeychainData& data) { return storedBindingMatches(data, binding); };
}

}  // namespace

bool storedBindingMatches(std::span<const uint8_t> data, const SectorProbeBlockBinding& binding) noexcept {
    try {
        return SectorProbeBlockBinding::decode(
                   std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) == binding;
    } catch (...) {
        // Bytes that do not decode are simply no match. An exception leaving this noexcept
        // function would end the process.
        return false;
    }
}

void storeBlockBinding(const SectorProbeBlockBinding& binding) {
    handover::refuseMainThread();
    binding.validate(true);
    requirePublished(binding.registration);
    const std::string key = binding.identity.blockKey();
    const auto stored = handover::readItem(handover::kBlockService, key);
    if (!stored) {
        records::addItem(handover::kBlockService, key, records::bytesOf(binding.encode()));
        return;
    }
    if (!storedBindingMatches(*stored, binding)) fail(EBUSY);
}

void removeBlockBinding(const SectorProbeBlockBinding& binding) {
    handover::refuseMainThread();
    binding.validate(false);
    const std::string key = binding.identity.blockKey();
    const auto taken = records::consumeItem(handover::kBlockService, key, bindingAcceptance(binding));
    if (taken) return;
    if (taken.status() != KeychainError::itemNotFound) throw taken.error();
    // Not found does not yet mean absent: the second read tells a missing item, which is success,
    // from one that is there but was not taken.
    if (handover::readItem(handover::kBlockService, key)) fail(ESTALE);
}

void retireBlockBinding(const SectorProbeBlockBinding& binding, const Uuid& currentBoot) {
    handover::refuseMainThread();
    binding.validate(false);
    if (binding.identity.bootSessionUUID == currentBoot) fail(ESTALE);
    if (!isClosed(binding.registration)) fail(EBUSY);
    // An absent binding is success, so if removing the receipt fails, the whole call can be
    // repeated.
    removeBlockBinding(binding);
    removeTransportReceipt(binding);
}

void storeTransportReceipt(const SectorProbeBlockBinding& binding) {
    handover::refuseMainThread();
    binding.validate(true);
    requirePublished(binding.registration);
    const auto existing = loadTransportReceipt(binding.registration);
    if (!existing) {
        records::addItem(handover::kTransportReceiptService, binding.registration.requestID.text(),
                         records::bytesOf(binding.encode()));
        return;
    }
    if (!(*existing == binding)) fail(ESTALE);
}

std::optional<SectorProbeBlockBinding> loadTransportReceipt(const SectorProbeRegistration& registration) {
    handover::refuseMainThread();
    registration.validate(ReferenceDate::now(), uint32_t(getuid()), false);
    const auto data = handover::readItem(handover::kTransportReceiptService, registration.requestID.text());
    if (!data) return std::nullopt;
    auto receipt = SectorProbeBlockBinding::decode(handover::textOf(*data));
    receipt.validate(false);
    // The item is found by request ID alone, so the full registration inside it is compared before
    // the receipt is handed out.
    if (!(receipt.registration == registration)) fail(ESTALE);
    return receipt;
}

void removeTransportReceipt(const SectorProbeBlockBinding& binding) {
    handover::refuseMainThread();
    binding.validate(false);
    removeMatchingItem(handover::kTransportReceiptService, binding.registration.requestID.text(), false,
                       bindingAcceptance(binding));
}

}  // namespace tessarine::SectorProbeRegistry
