/*
 * Checks how a worker reports a failed write and how the report is read back. Publishing requires
 * a receipt of the running process, the current registration and no closed marker; the first
 * report then stays. Loading applies checks of its own, so the tests also place records in the
 * store directly. Each test starts with a registration and its intent already filed.
 */
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/write_failures.h"
#include "registry_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using namespace registrytest;
namespace registry = SectorProbeRegistry;

class WriteFailureTest : public ::testing::Test {
protected:
    // The body runs after the members below are initialised, so items, g and request are ready.
    // Their own order matters as well: scope needs items, and request is taken from g.
    WriteFailureTest() {
        put(handover::kRegistrationService, g.sourceKey(), bytesOf(g.encode()));
        put(handover::kIntentService, request, bytesOf(g.encode()));
    }
    void put(std::string_view service, const std::string& account, const Bytes& data) {
        items->storage[std::string(service)][account] = data;
    }
    bool has(std::string_view service, const std::string& account) {
        const auto found = items->storage.find(service);
        return found != items->storage.end() && found->second.contains(account);
    }
    // This process's receipt for g, as a claim writes it.
    SectorProbeWorkerReceipt ownReceipt(const Uuid& claimID) {
        // forProcess describes the running process, start time included; the invented worker of
        // sampleReceipt would not match it.
        return {g.version, g, *SectorProbeWorkerIdentity::forProcess(int32_t(getpid())), claimID};
    }
    std::optional<SectorProbeWriteFailure> stored() {
        // Asked first because operator[] below would add an empty record. Reading the store
        // directly shows what was written without the checks of loadWriteFailure.
        if (!has(handover::kWriteFailureService, request)) return std::nullopt;
        const auto& data = items->storage[std::string(handover::kWriteFailureService)][request];
        return SectorProbeWriteFailure::decode(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }

    std::shared_ptr<MemoryKeychainItems> items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue scope{items};
    SectorProbeRegistration g = sampleRegistration(2);
    std::string request = g.requestID.text();
};

TEST_F(WriteFailureTest, FirstFailureOfTheClaimantStays) {
    EXPECT_FALSE(registry::loadWriteFailure(g));
    EXPECT_EQ(posixCodeOf([&] { registry::publishWriteFailure(g, EIO); }), ESTALE);  // no receipt yet
    const auto receipt = ownReceipt(randomUuid());
    put(handover::kWorkerService, request, bytesOf(receipt.encode()));
    EXPECT_EQ(registry::loadWorkerReceipt(g), receipt);

    // 0 and 134 lie just outside the accepted codes; 133 is still accepted in StoredRecordsTable.
    // The receipt is in place by now, so the code is the reason for EINVAL.
    for (const int32_t code : {0, -1, 134}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(posixCodeOf([&] { registry::publishWriteFailure(g, code); }), EINVAL);
        EXPECT_FALSE(stored());
    }
    registry::publishWriteFailure(g, EIO);
    // The later code is dropped without an error: EIO stays and ENOSPC is not stored.
    registry::publishWriteFailure(g, ENOSPC);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->code, EIO);
    EXPECT_EQ(stored()->worker, receipt);
    EXPECT_EQ(registry::loadWriteFailure(g), stored());

    // Once the request is closed, even the code already on record is refused.
    put(handover::kClosedService, request, bytesOf(g.encode()));
    EXPECT_EQ(posixCodeOf([&] { registry::publishWriteFailure(g, EIO); }), ESTALE);
}

TEST_F(WriteFailureTest, PublishingTable) {
    const auto mine = ownReceipt(randomUuid());
    auto restarted = mine;
    // Process id and claim id stay equal, so the start time alone tells the processes apart. The
    // remainder keeps the value below one million: 999'999 becomes 0.
    restarted.worker.startedMicroseconds = (restarted.worker.startedMicroseconds + 1) % 1'000'000;
    auto replaced = g;
    replaced.expiresAt = replaced.expiresAt.adding(-1);
    struct Case {
        const char* name;
        SectorProbeWorkerReceipt receipt;
        // No value means that no registration is filed under the source key.
        std::optional<SectorProbeRegistration> current;
        int expected;
    };
    const Case cases[] = {
        {"ESTALE: receipt of a process with a reused id", restarted, g, ESTALE},
        {"ESTALE: registration replaced", mine, replaced, ESTALE},
        {"ESTALE: registration removed", mine, std::nullopt, ESTALE},
        {"accepted", mine, g, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This also removes the intent that the constructor filed, so the accepted row shows that
        // publishing does without it.
        items->storage.clear();
        put(handover::kWorkerService, request, bytesOf(c.receipt.encode()));
        if (c.current) put(handover::kRegistrationService, g.sourceKey(), bytesOf(c.current->encode()));
        EXPECT_EQ(posixCodeOf([&] { registry::publishWriteFailure(g, EROFS); }), c.expected);
        // A refused report must leave no record behind.
        EXPECT_EQ(stored().has_value(), c.expected == -1);
    }
}

TEST_F(WriteFailureTest, StoredRecordsTable) {
    // Two receipts of the same process for the same registration; the random claim ids are what
    // sets them apart.
    const auto current = ownReceipt(randomUuid());
    const auto earlier = ownReceipt(randomUuid());
    struct Case {
        const char* name;
        SectorProbeWriteFailure record;
        int expected;
    };
    // These records bypass publishWriteFailure, so the refusals come from loadWriteFailure itself.
    const Case cases[] = {
        {"EINVAL: code 0", {current, 0}, EINVAL},   {"EINVAL: code 134", {current, 134}, EINVAL},
        {"EINVAL: code -5", {current, -5}, EINVAL}, {"ESTALE: receipt of another claim", {earlier, EIO}, ESTALE},
        {"returned: code 133", {current, 133}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both items are overwritten for each row, so the store need not be cleared in between.
        put(handover::kWorkerService, request, bytesOf(current.encode()));
        put(handover::kWriteFailureService, request, bytesOf(c.record.encode()));
        std::optional<SectorProbeWriteFailure> loaded;
        EXPECT_EQ(posixCodeOf([&] { loaded = registry::loadWriteFailure(g); }), c.expected);
        if (c.expected == -1) {
            EXPECT_EQ(loaded, c.record);
        }
    }
    // Valid records are still stored here, so EDEADLK comes from the thread and not from the data.
    AsMainThread main;
    EXPECT_EQ(posixCodeOf([&] { registry::loadWriteFailure(g); }), EDEADLK);
    EXPECT_EQ(posixCodeOf([&] { registry::publishWriteFailure(g, EIO); }), EDEADLK);
    EXPECT_EQ(posixCodeOf([&] { registry::loadWorkerReceipt(g); }), EDEADLK);
}

}  // namespace
}  // namespace tessarine
