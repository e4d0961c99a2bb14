#include <gtest/gtest.h>
#include <unistd.h>

#include "guard/control/authorization_rights.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/guard_json.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/peer_process.h"
#include "tests/guard/control/running_guard.h"

namespace tessarine::guard_testing {
namespace {

// One request of `channel` with an administrator's approval made now by this root process.
template <class Reply>
std::optional<Reply> askApproved(RawGuardChannel& channel, const std::string& selector, std::vector<uint8_t> data) {
    const auto form = StorageGuardAuthorizationForm::make(kModifyProtectionRight, ::getpid(),
                                                          processStartTicks(::getpid()).value_or(0),
                                                          uint64_t(MonotonicClock::system()->now().count()), 7);
    ControlReply reply;
    if (!channel.channel.send({++channel.id, selector, std::move(data), form, false})) return std::nullopt;
    if (channel.channel.readReply(10'000, reply) != ControlClientChannel::Wait::reply) return std::nullopt;
    return decodeGuardRecord<Reply>(reply.data);
}

TEST_F(GuardService, TheShippedServiceOffersNoManagedOperationsAndAppliesAnApprovedSwitch) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    RawGuardChannel channel(guard.socket());
    RawGuardChannel other(guard.socket());
    const auto challenge = askApproved<StorageGuardChallenge>(channel, "issueChallengeWithReply:", {});
    ASSERT_TRUE(challenge);
    const StorageGuardStatus before = challenge->status;
    EXPECT_FALSE(before.managedFileOperationsSupported);
    EXPECT_FALSE(before.exfatCreationOwnershipSupported);
    EXPECT_FALSE(before.exfatCleanupDiagnosticsSupported);
    ASSERT_EQ(before.desiredEnabled, false);

    const auto saved = askApproved<StorageGuardControlReply>(
        channel, "changePreference:authorization:withReply:",
        encodeGuardRecord(StorageGuardPreferenceRequest{before.instance, before.revision, challenge->nonce, true}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->result, StorageGuardControlResult::saved);
    EXPECT_EQ(saved->status.revision, before.revision + 1);
    EXPECT_EQ(saved->status.desiredEnabled, true);
    EXPECT_EQ(saved->status.appliedEnabled, true);

    const auto second = askApproved<StorageGuardChallenge>(other, "issueChallengeWithReply:", {});
    ASSERT_TRUE(second);
    const auto stale = askApproved<StorageGuardControlReply>(
        other, "changePreference:authorization:withReply:",
        encodeGuardRecord(StorageGuardPreferenceRequest{before.instance, before.revision, second->nonce, false}));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->result, StorageGuardControlResult::conflict);

    // Kept across a restart, which brings a new instance.
    guard.stop();
    guard.launch();
    ASSERT_TRUE(guard.ready()) << guard.log();
    const auto restarted = guardStatus(guard);
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted->instance, before.instance);
    EXPECT_EQ(restarted->desiredEnabled, true);
    EXPECT_EQ(restarted->appliedEnabled, true);
}

}  // namespace
}  // namespace tessarine::guard_testing
