/*
 * Checks the rules applied to guard requests after decoding, and the small state holders that
 * answer them. Specs and control states start from one good value, and each case alters a copy, so
 * a changed result can be traced to that alteration. The gates and receipts are driven in sequence
 * with made-up times, and there the order of calls is part of the test: later expectations depend
 * on what earlier calls used up or left behind.
 */
#include <gtest/gtest.h>

#include "guard/protocol/request_checks.h"

#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// A rename that passes isValid: everything is on device 1, and both parents are the same folder.
// The tests below alter fresh copies of it.
StorageGuardOperationSpec renameSpec() {
    StorageGuardOperationSpec spec;
    spec.action = StorageGuardOperationSpec::Action::rename;
    spec.sourcePath = "/v/a.tvc";
    spec.source = {1, 10, 0, 0};
    spec.sourceParent = {1, 5, 0, 0};
    spec.destinationPath = "/v/b.tvc";
    spec.destinationParent = {1, 5, 0, 0};
    return spec;
}

TEST(GuardRequestChecks, StorageRequestsAndOperationSpecs) {
    // The defaults give a node that passes, so a call that names only a path tests the path alone.
    auto storage = [](std::string path, uint64_t inode = 3, int64_t nanoseconds = 0) {
        return isWellFormedStorageRequest({std::move(path), {1, inode, 0, nanoseconds}});
    };
    EXPECT_TRUE(storage("/Users/a/Secret.TVC"));
    EXPECT_TRUE(storage("/x/y.tva"));
    // The extension is needed with its dot, so /a/tvc fails, and a trailing slash fails even after
    // a good name.
    for (const char* path :
         {"/Users/a/Secret.TVC/", "/Users//a.tvc", "/a/./b.tvc", "/a/../b.tvc", "a.tvc", "/", "/a/b.dmg", "/a/tvc"})
        EXPECT_FALSE(storage(path)) << path;
    EXPECT_FALSE(storage("/" + std::string(2996, 'x') + ".tvc"));  // 3001 bytes
    // 1 + 2995 + 4 = 3000 bytes, the longest path accepted.
    EXPECT_TRUE(storage("/" + std::string(2995, 'x') + ".tvc"));
    EXPECT_FALSE(storage("/a.tvc", 0));
    // Nanoseconds run from 0 to 999'999'999; the two checks sit just outside either end.
    EXPECT_FALSE(storage("/a.tvc", 3, 1'000'000'000));
    EXPECT_FALSE(storage("/a.tvc", 3, -1));

    EXPECT_TRUE(renameSpec().isValid());
    // Takes a generic lambda and applies it to a new spec each time, so changes do not add up
    // between checks.
    auto changed = [](auto change) {
        StorageGuardOperationSpec spec = renameSpec();
        change(spec);
        return spec.isValid();
    };
    // The destination folder must be on the source's device.
    EXPECT_FALSE(changed([](auto& s) { s.destinationParent->device = 2; }));
    EXPECT_FALSE(changed([](auto& s) { s.destinationPath = s.sourcePath; }));
    // This is the source itself with other birth times. Nodes are compared by device and inode, so
    // it is refused as its own replacement, while inode 11 in the next check is accepted.
    EXPECT_FALSE(changed([](auto& s) { s.replacement = StorageGuardNodeID{1, 10, 7, 7}; }));
    EXPECT_TRUE(changed([](auto& s) { s.replacement = StorageGuardNodeID{1, 11, 0, 0}; }));
    EXPECT_FALSE(changed([](auto& s) {
        s.action = StorageGuardOperationSpec::Action::trash;
        s.replacement = StorageGuardNodeID{1, 11, 0, 0};
    }));
    // A delete must not carry a destination; it passes once both the path and the parent are
    // cleared.
    EXPECT_FALSE(changed([](auto& s) { s.action = StorageGuardOperationSpec::Action::delete_; }));
    EXPECT_TRUE(changed([](auto& s) {
        s.action = StorageGuardOperationSpec::Action::delete_;
        s.destinationPath.reset();
        s.destinationParent.reset();
    }));
    EXPECT_FALSE(changed([](auto& s) { s.destinationPath = "/v/"; }));
}

TEST(GuardRequestChecks, ReadinessRows) {
    using R = StorageGuardReadiness;
    StorageGuardControlState ready;
    ready.desiredEnabled = ready.appliedEnabled = true;
    ready.backendConnected = ready.subscriptionsVerified = ready.productionPolicyInstalled = ready.directoryIndexReady =
        true;
    struct Row {
        const char* name;
        // A plain function pointer, which the rows' lambdas convert to because they capture
        // nothing.
        void (*change)(StorageGuardControlState&);
        R readiness;
        bool protectionReady;
    };
    // Switched off still counts as protection ready: the second row is disabled yet true. Wanting
    // one value while another or none is applied is reported as policyNotApplied.
    const Row rows[] = {
        {"ready, on", [](auto&) {}, R::working, true},
        {"ready, off", [](auto& s) { s.desiredEnabled = s.appliedEnabled = false; }, R::disabled, true},
        {"no preference", [](auto& s) { s.desiredEnabled.reset(); }, R::preferencesUnavailable, false},
        {"nothing applied", [](auto& s) { s.appliedEnabled.reset(); }, R::policyNotApplied, false},
        {"other value applied", [](auto& s) { s.appliedEnabled = false; }, R::policyNotApplied, false},
        {"full disk access", [](auto& s) { s.needsPrivileges = true; }, R::needsPrivileges, false},
        {"no client", [](auto& s) { s.backendConnected = false; }, R::backendUnavailable, false},
        {"unverified", [](auto& s) { s.subscriptionsVerified = false; }, R::backendUnavailable, false},
        {"no runtime", [](auto& s) { s.productionPolicyInstalled = false; }, R::limitedPrototype, false},
        {"index", [](auto& s) { s.directoryIndexReady = false; }, R::preparingIndex, false},
    };
    for (const auto& row : rows) {
        // Each row alters its own copy of `ready`.
        StorageGuardControlState state = ready;
        row.change(state);
        const StorageGuardStatus status = state.status();
        EXPECT_EQ(status.readiness, row.readiness) << row.name;
        EXPECT_EQ(status.openStorageProtectionReady(), row.protectionReady) << row.name;
        EXPECT_TRUE(status.diagnosticReplyLossSupported);
        EXPECT_EQ(status.openStorageProtectionAlwaysOn, state.productionPolicyInstalled);
        // Needs both conditions, whereas openStorageProtectionAlwaysOn above follows the installed
        // policy alone.
        EXPECT_EQ(status.readerOpenProtectionSupported, state.subscriptionsVerified && state.productionPolicyInstalled);
    }
}

TEST(GuardRequestChecks, GatesAndReceipts) {
    StorageGuardChallengeGate gate;
    EXPECT_FALSE(gate.consume(randomUuid(), 0));
    Uuid nonce = gate.issue(100);
    // A wrong nonce spends the pending challenge, so the right one fails straight afterwards and a
    // new one has to be issued.
    EXPECT_FALSE(gate.consume(randomUuid(), 101));
    EXPECT_FALSE(gate.consume(nonce, 102)) << "the wrong answer used it up";
    nonce = gate.issue(100);
    EXPECT_FALSE(gate.consume(nonce, 100 + StorageGuardChallengeGate::kLifetimeNanoseconds)) << "at expiry";
    nonce = gate.issue(UINT64_MAX - 5);
    // Adding the lifetime here would wrap past zero and make the challenge expired at once. The
    // sum stops at UINT64_MAX instead, and one nanosecond before that the nonce is still good.
    EXPECT_EQ(gate.pending->expires, UINT64_MAX);
    EXPECT_TRUE(gate.consume(nonce, UINT64_MAX - 1));

    StorageGuardCreationReceipts receipts;
    const std::vector<uint8_t> token(32, 7);
    receipts.record(token, "/v/new.tvc", {1, 2, 3, 4}, 1000);
    // The same token, path, device and inode; the differing birth time does not make it a second
    // creation.
    receipts.record(token, "/v/new.tvc", {1, 2, 9, 9}, 1001);
    EXPECT_EQ(receipts.entries.size(), 1u) << "the same creation twice";
    // Tokens one byte short or long and a relative path are ignored without an entry.
    receipts.record(std::vector<uint8_t>(31, 7), "/v/a.tvc", {1, 3, 0, 0}, 1002);
    receipts.record(std::vector<uint8_t>(33, 7), "/v/a.tvc", {1, 3, 0, 0}, 1002);
    receipts.record(token, "relative.tvc", {1, 3, 0, 0}, 1002);
    EXPECT_EQ(receipts.entries.size(), 1u);
    // 190 more receipts overfill the list, which must stop at its capacity.
    for (uint64_t inode = 10; inode < 200; ++inode) receipts.record(token, "/v/x.tvc", {1, inode, 0, 0}, 2000);
    EXPECT_EQ(receipts.entries.size(), StorageGuardCreationReceipts::kCapacity);
    receipts.prune(1000 + StorageGuardCreationReceipts::kLifetimeNanoseconds);
    // Exactly one entry lapses, so the receipt from time 1000 was still there: a full list turns
    // new receipts away instead of dropping the oldest, and the repeat at 1001 did not renew it.
    EXPECT_EQ(receipts.entries.size(), StorageGuardCreationReceipts::kCapacity - 1) << "the first one lapsed";
    receipts.prune(10);
    EXPECT_TRUE(receipts.entries.empty()) << "recorded after now";

    const Uuid instance = randomUuid(), claim = randomUuid();
    StorageGuardCleanupReplyGate cleanup;
    EXPECT_TRUE(cleanup.arm(claim, true));
    const auto receipt = cleanup.receipt;
    EXPECT_FALSE(cleanup.arm(randomUuid(), true)) << "one exchange per connection";
    // The refused second call must not replace the receipt handed out for the first claim.
    EXPECT_EQ(cleanup.receipt, receipt);
    EXPECT_EQ(cleanup.receiptFor(instance, claim),
              (StorageGuardCleanupDiagnosticReceipt{instance, receipt, true, true}));
    // Another claim learns nothing about the exchange: no receipt, and both flags false.
    EXPECT_EQ(cleanup.receiptFor(instance, randomUuid()),
              (StorageGuardCleanupDiagnosticReceipt{instance, std::nullopt, false, false}));

    StorageGuardDiagnosticReplyGate diagnostic;
    // Arming with false is refused without using up the one chance, which the next call then
    // takes.
    EXPECT_FALSE(diagnostic.arm(false));
    EXPECT_TRUE(diagnostic.arm(true));
    EXPECT_FALSE(diagnostic.arm(true));
}

}  // namespace
}  // namespace tessarine
