/*
 * Checks how the full edition differs in its records: storing a reader file source is refused,
 * publishing a password registration needs no capability, and the audit has no reader origin
 * entry. A counting store wraps the memory one to show that the refusal comes before any store
 * access. The last test confirms that fingerprinting a file, unlike the registry calls, may run on
 * the main thread.
 */
#include "../records_test_support.h"
#include "app/records/hand_over_writers.h"
#include "app/records/registration_transactions.h"
#include "app/records/storage_file_fingerprint.h"

namespace tessarine {
namespace {

using namespace recordstest;
namespace registry = SectorProbeRegistry;

// Memory items that count every call.
class CountingItems final : public KeychainItems {
public:
    MemoryKeychainItems inner;
    int calls = 0;
    void write(std::string_view s, std::string_view a, std::span<const uint8_t> d) override {
        ++calls;
        inner.write(s, a, d);
    }
    KeychainResult<KeychainData> read(std::string_view s, std::string_view a) override {
        ++calls;
        return inner.read(s, a);
    }
    void remove(std::string_view s, std::optional<std::string_view> a) override {
        ++calls;
        inner.remove(s, a);
    }
    // The comma operator counts the call and then returns the inner result.
    int count(std::string_view s) override { return ++calls, inner.count(s); }
    std::vector<std::string> accounts(std::string_view s) override { return ++calls, inner.accounts(s); }
    KeychainResult<bool> exists(std::string_view s, std::string_view a) override {
        ++calls;
        return inner.exists(s, a);
    }
    void add(std::string_view s, std::string_view a, std::span<const uint8_t> d) override {
        ++calls;
        inner.add(s, a, d);
    }
    KeychainResult<KeychainData> consume(std::string_view s, std::string_view a, const Accept& accept) override {
        ++calls;
        return inner.consume(s, a, accept);
    }
};

TEST(FullEditionRecords, ReaderFileSourceIsRefusedWithoutTouchingTheStore) {
    // Shared with the store, so the test can still read the counter after handing the items over.
    auto items = std::make_shared<CountingItems>();
    ScopedRecordsStore store(items);
    const SampleContainer container;
    EXPECT_EQ(outcomeOf([&] { storeReaderFileSource(container.identity.identifier, container.capability()); }), EACCES);
    // Stronger than finding the store empty: even a read before the refusal would raise the count.
    EXPECT_EQ(items->calls, 0);
}

TEST(FullEditionRecords, PublicationNeedsNoCapabilityAndTheAuditNoReaderOrigin) {
    ScopedRecordsStore store(StoreKind::memory);
    const SampleContainer container;
    const auto registration = container.registration(2, false);
    ASSERT_EQ(outcomeOf([&] { registry::publishPasswordRegistration(registration, bytesOf("pw"), std::nullopt); }), 0);
    const auto audit = registry::auditItems(registration, std::nullopt);
    // The key must be absent, not present with false; the size check below also catches any entry
    // added to the audit.
    EXPECT_EQ(audit.count("readerOrigin"), 0u);
    EXPECT_TRUE(audit.at("metadata"));
    EXPECT_TRUE(audit.at("passwordItem"));
    EXPECT_EQ(audit.size(), 8u);
}

TEST(FullEditionRecords, FingerprintRunsOnTheMainThread) {
    RecordsScratch folder;
    const std::string file = folder.write("empty", {});
    AsMainThreadHere main;
    // The fixed text pins the fingerprint of an empty file, so a change in how identifiers are
    // derived shows up here.
    EXPECT_EQ(StorageFileFingerprint(file).identifier().text(), "6E340B9C-FFB3-7A98-9CA5-44E6BB780A2C");
}

}  // namespace
}  // namespace tessarine
