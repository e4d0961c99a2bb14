/*
 * Covers the records that tie a block device to a published registration: the binding itself, the
 * transport receipt, and their retirement after a reboot. The fixture publishes one registration
 * under its request ID and its source key, then builds a binding for it, since storing either
 * record depends on that publication. Tests go through the registry calls and also write raw items
 * to stage foreign or malformed records. Outcomes are compared as errno values, zero meaning
 * success.
 */
#include "app/records/block_bindings.h"
#include "app/records/registration_transactions.h"
#include "platform/random/random_uuid.h"
#include "records_test_support.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"

namespace tessarine {
namespace {

using namespace recordstest;
namespace registry = SectorProbeRegistry;

// The store kind is the test parameter, so the same rules are checked against both backings named
// at the end of the file.
class BlockBindingsTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        registration = container.registration(3);
        // Published as the extension would find it.
        store.items().add(handover::kIntentService, registration.requestID.text(), bytesOf(registration.encode()));
        store.items().add(handover::kRegistrationService, registration.sourceKey(), bytesOf(registration.encode()));
        // The number 42 and the boot UUID form the device key; the name loop7 is stored with them
        // but is not part of it.
        binding = {1, {"loop7", 42, randomUuid()}, registration};
    }

    std::vector<std::string> blockItems() { return store.items().accounts(handover::kBlockService); }
    // Turns a failed read into an empty optional. Tests that dereference the result directly rely
    // on the item being present.
    std::optional<KeychainData> blockItem(const SectorProbeBlockBinding& b) {
        auto data = store.items().read(handover::kBlockService, b.identity.blockKey());
        if (!data) return std::nullopt;
        return data.value();
    }

    ScopedRecordsStore store{GetParam()};
    SampleContainer container;
    SectorProbeRegistration registration;
    SectorProbeBlockBinding binding;
};

// Storing the same binding twice succeeds and leaves one item, so a repeated request is harmless.
// Removal is equally repeatable: taking away a binding that is already gone returns zero.
TEST_P(BlockBindingsTest, OneBindingPerDevice) {
    ASSERT_EQ(outcomeOf([&] { registry::storeBlockBinding(binding); }), 0);
    ASSERT_EQ(outcomeOf([&] { registry::storeBlockBinding(binding); }), 0);
    EXPECT_EQ(blockItems(), std::vector<std::string>{"block:" + binding.identity.bootSessionUUID.text() + ":42"});
    EXPECT_TRUE(registry::storedBindingMatches(*blockItem(binding), binding));

    auto other = binding;
    // Only the name changes, so both bindings compete for block:<boot>:42. The second is refused
    // with EBUSY instead of replacing the first.
    other.identity.bsdName = "loop8";  // the same device key
    EXPECT_EQ(outcomeOf([&] { registry::storeBlockBinding(other); }), EBUSY);
    // Removing while another binding holds the device: ESTALE, and it stays.
    EXPECT_EQ(outcomeOf([&] { registry::removeBlockBinding(other); }), ESTALE);
    EXPECT_TRUE(registry::storedBindingMatches(*blockItem(binding), binding));
    ASSERT_EQ(outcomeOf([&] { registry::removeBlockBinding(binding); }), 0);
    EXPECT_TRUE(blockItems().empty());
    EXPECT_EQ(outcomeOf([&] { registry::removeBlockBinding(binding); }), 0);

    // An item at the key that is no binding.
    store.items().add(handover::kBlockService, binding.identity.blockKey(), bytesOf("{\"version\":1}"));
    // An unreadable item still occupies the key: storing refuses to overwrite it, and it doesn't
    // count as a match.
    EXPECT_EQ(outcomeOf([&] { registry::storeBlockBinding(binding); }), EBUSY);
    EXPECT_FALSE(registry::storedBindingMatches(*blockItem(binding), binding));
}

TEST_P(BlockBindingsTest, RefusedBindings) {
    auto expired = binding;
    // Created 400 before now with a life of 300, the registration ran out 100 before now, although
    // its own dates are in proper order.
    expired.registration.createdAt = ReferenceDate::now().adding(-400);
    expired.registration.expiresAt = expired.registration.createdAt.adding(300);
    auto notPublished = binding;
    // A fresh request ID has no item in the store, so the registration is well formed but was
    // never published.
    notPublished.registration.requestID = randomUuid();
    auto badName = binding;
    badName.identity.bsdName = "sda";
    auto noSequence = binding;
    noSequence.identity.registryEntryID = 0;
    // Each copy has one defect, so each ESTALE can be traced to a single rule. Bindings and
    // receipts go through the same four refusals.
    for (const auto* refused : {&expired, &notPublished, &badName, &noSequence}) {
        EXPECT_EQ(outcomeOf([&] { registry::storeBlockBinding(*refused); }), ESTALE);
        EXPECT_EQ(outcomeOf([&] { registry::storeTransportReceipt(*refused); }), ESTALE);
    }
    EXPECT_TRUE(blockItems().empty());
    // Declared last because from here to the end of the test the thread counts as the main one,
    // where these registry calls refuse with EDEADLK even for a valid binding.
    AsMainThreadHere main;
    EXPECT_EQ(outcomeOf([&] { registry::storeBlockBinding(binding); }), EDEADLK);
    EXPECT_EQ(outcomeOf([&] { registry::loadTransportReceipt(registration); }), EDEADLK);
}

// The receipt is filed under the request ID, so a registration has at most one. Repeating the same
// receipt succeeds, while one for device 43 is refused and the first stays.
TEST_P(BlockBindingsTest, TransportReceipts) {
    EXPECT_FALSE(registry::loadTransportReceipt(registration));
    ASSERT_EQ(outcomeOf([&] { registry::storeTransportReceipt(binding); }), 0);
    ASSERT_EQ(outcomeOf([&] { registry::storeTransportReceipt(binding); }), 0);
    EXPECT_EQ(registry::loadTransportReceipt(registration), binding);
    auto other = binding;
    other.identity.registryEntryID = 43;
    EXPECT_EQ(outcomeOf([&] { registry::storeTransportReceipt(other); }), ESTALE);

    // A receipt naming another registration.
    auto foreign = binding;
    foreign.registration.requestID = randomUuid();
    // Written past the registry, since its own calls would refuse it. Both loading and removing
    // compare the content with the caller's registration, not just the key.
    store.items().write(handover::kTransportReceiptService, registration.requestID.text(), bytesOf(foreign.encode()));
    EXPECT_EQ(outcomeOf([&] { registry::loadTransportReceipt(registration); }), ESTALE);
    EXPECT_EQ(outcomeOf([&] { registry::removeTransportReceipt(binding); }), ESTALE);
    // Puts the proper receipt back, so the next refusal can come only from the changed source key.
    store.items().write(handover::kTransportReceiptService, registration.requestID.text(), bytesOf(binding.encode()));

    // The source key now holds another registration.
    const auto newer = container.registration(3);
    store.items().write(handover::kRegistrationService, newer.sourceKey(), bytesOf(newer.encode()));
    // Once the source key has moved on, a receipt can no longer be stored, even an identical one,
    // but the old one can still be removed. Without that, a superseded registration could not be
    // cleaned up.
    EXPECT_EQ(outcomeOf([&] { registry::storeTransportReceipt(binding); }), ESTALE);
    ASSERT_EQ(outcomeOf([&] { registry::removeTransportReceipt(binding); }), 0);
    EXPECT_FALSE(registry::loadTransportReceipt(registration));
}

TEST_P(BlockBindingsTest, RetirementOfABindingFromAnotherBoot) {
    ASSERT_EQ(outcomeOf([&] { registry::storeBlockBinding(binding); }), 0);
    ASSERT_EQ(outcomeOf([&] { registry::storeTransportReceipt(binding); }), 0);
    // A binding made in the current boot may still be in use, so retirement under its own boot
    // UUID is refused.
    EXPECT_EQ(outcomeOf([&] { registry::retireBlockBinding(binding, binding.identity.bootSessionUUID); }), ESTALE);
    const Uuid thisBoot = randomUuid();
    // Another boot alone is not enough: while the registration isn't closed, the answer is EBUSY
    // and the binding stays.
    EXPECT_EQ(outcomeOf([&] { registry::retireBlockBinding(binding, thisBoot); }), EBUSY);
    EXPECT_FALSE(blockItems().empty());

    // The receipt keeps retirement of the registration waiting.
    registry::writeClosedMarker(registration);
    // The order matters: close the registration, retire the binding, which takes the receipt with
    // it, then retire and finalize the registration. Trying the registration first gives EBUSY
    // because the receipt is still there.
    EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), EBUSY);
    ASSERT_EQ(outcomeOf([&] { registry::retireBlockBinding(binding, thisBoot); }), 0);
    EXPECT_TRUE(blockItems().empty());
    EXPECT_FALSE(registry::loadTransportReceipt(registration));
    EXPECT_EQ(outcomeOf([&] { registry::retireRegistration(registration); }), 0);
    EXPECT_EQ(outcomeOf([&] { registry::finalizeRegistration(registration); }), 0);
    // After finalizing, none of the session services may keep an item, the closed marker included.
    EXPECT_TRUE(store.snapshot(sessionServices()).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, BlockBindingsTest, ::testing::Values(StoreKind::memory, StoreKind::handOver),
                         storeName);

}  // namespace
}  // namespace tessarine
