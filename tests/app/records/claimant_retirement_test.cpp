/*
 * Checks when a registration may be closed because whoever could claim it is gone. Tests place
 * registration records in a hand-over store, add a credential or a worker receipt as needed, and
 * call the retirement. An untaken credential proves there was no claimant; otherwise a receipt is
 * judged by the process it names, and only without one does the caller's fallback decide. A real
 * child process stands in for the extension, so listing and exit detection run against the
 * system's process table.
 */
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>

#include "app/records/claimant_retirement.h"
#include "base/memory/wipe_secret.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "records_test_support.h"
#include "registry/credential_envelope.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"
#include "tests/support/unified_log_capture.h"
#include "tests/support/wipe_observer.h"

namespace tessarine {
namespace {

using namespace recordstest;
namespace registry = SectorProbeRegistry;

// A child process named like the file-system extension, running until it is
// killed or the object goes.
class FakeExtensionProcess {
public:
    // Two pipes keep parent and child in step. The child names itself before writing to the ready
    // pipe, so once the constructor returns, a process listing can already find it by name. It
    // then blocks on the hold pipe, which ends when the parent's write end closes.
    FakeExtensionProcess() {
        if (pipe2(hold_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The child must drop its own copy of the write end, or its read would never see end
            // of file and it would outlive a parent that died.
            close(hold_[1]);
            close(ready[0]);
            prctl(PR_SET_NAME, "tessarinefs", 0, 0, 0);
            const char go = 1;
            // _exit skips the exit handlers and buffered output copied from the test process by
            // fork.
            if (write(ready[1], &go, 1) != 1) _exit(2);
            char ignored;
            while (read(hold_[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        close(hold_[0]);
        // With the parent's copy closed, a child that dies early makes the read below return zero
        // instead of blocking forever.
        close(ready[1]);
        char go = 0;
        if (pid_ < 0 || read(ready[0], &go, 1) != 1) throw std::runtime_error("child did not start");
        close(ready[0]);
    }
    ~FakeExtensionProcess() { killAndReap(); }
    // A copy would share the process ID and the descriptor, and both objects would kill, reap and
    // close them.
    FakeExtensionProcess(const FakeExtensionProcess&) = delete;
    FakeExtensionProcess& operator=(const FakeExtensionProcess&) = delete;

    pid_t pid() const { return pid_; }
    // May be called early by a test and again by the destructor: setting pid_ to -1 makes the
    // second call return at once. The guard also matters because kill with -1 would signal every
    // process the user may signal.
    void killAndReap() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status;
        // A killed child stays in the process table until it is waited for, so the reap has to
        // finish before a listing can show it gone. Until then its ID can't be reused either.
        waitpid(pid_, &status, 0);
        close(hold_[1]);
        pid_ = -1;
    }

private:
    // The child reads from the first end; the parent keeps only the second open.
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
};

class ClaimantRetirementTest : public ::testing::Test {
protected:
    // A registration as published, without its credential unless asked.
    SectorProbeRegistration place(bool withCredential) {
        auto registration = container.registration(3);
        const std::string request = registration.requestID.text();
        store.items().add(handover::kIntentService, request, bytesOf(registration.encode()));
        if (withCredential) store.items().add(handover::kCredentialService, request, credential);
        store.items().add(handover::kRegistrationService, registration.sourceKey(), bytesOf(registration.encode()));
        return registration;
    }
    // Files a receipt under the request ID as a worker would, naming the process that claimed the
    // registration.
    void addReceipt(const SectorProbeRegistration& registration, const SectorProbeWorkerIdentity& worker) {
        const SectorProbeWorkerReceipt receipt{registration.version, registration, worker, randomUuid()};
        store.items().add(handover::kWorkerService, registration.requestID.text(), bytesOf(receipt.encode()));
    }
    bool closed(const SectorProbeRegistration& registration) { return registry::isClosed(registration); }

    ScopedRecordsStore store{StoreKind::handOver};
    SampleContainer container;
    Bytes credential = SectorProbeCredentialEnvelope::encodeCredentials(
        bytesOf("pw"), std::vector<Bytes>{patternBytes(30, 2)}, std::nullopt);
};

TEST_F(ClaimantRetirementTest, AnUnclaimedCredentialIsTakenBackAndWiped) {
    const auto registration = place(true);
    // Held in an optional so that observation ends right after the call under test, before the
    // checks that follow. Wipes are picked out by the credential's size.
    std::optional<ScopedWipeObserver> observer(std::in_place);
    // No fallback is needed here: the credential still being in the store shows that nobody
    // claimed it.
    const bool retired = registry::retireExitedClaimant(registration, nullptr);
    const auto wiped = observer->wipes(credential.size());
    observer.reset();
    EXPECT_TRUE(retired);
    ASSERT_EQ(wiped.size(), 1u);
    EXPECT_TRUE(wiped[0].zeroed);
    EXPECT_FALSE(store.items().exists(handover::kCredentialService, registration.requestID.text()).value());
    EXPECT_TRUE(closed(registration));
    // Retiring a closed registration again succeeds, even with a fallback that says no.
    EXPECT_TRUE(registry::retireExitedClaimant(registration, [] { return false; }));

    KeychainData data = credential;
    // Wiping zeroes the bytes but keeps the length.
    wipeInPlace(data);
    EXPECT_EQ(data, KeychainData(credential.size(), 0));
}

TEST_F(ClaimantRetirementTest, ARunningClaimantKeepsItOpenUntilItExits) {
    const auto registration = place(false);
    FakeExtensionProcess extension;
    const auto identity = SectorProbeWorkerIdentity::forProcess(extension.pid());
    ASSERT_TRUE(identity);
    addReceipt(registration, *identity);

    const auto running = fileSystemExtensionProcesses(uint32_t(getuid()));
    EXPECT_NE(std::find(running.begin(), running.end(), extension.pid()), running.end());
    EXPECT_FALSE(hasExited(*identity));
    // The fallback says the claimant is gone, yet the receipt names a live process, and the
    // receipt wins.
    EXPECT_FALSE(registry::retireExitedClaimant(registration, [] { return true; }));
    EXPECT_FALSE(closed(registration));

    // Saved first, because killAndReap resets the stored ID to -1.
    const pid_t pid = extension.pid();
    extension.killAndReap();
    const auto after = fileSystemExtensionProcesses(uint32_t(getuid()));
    EXPECT_EQ(std::find(after.begin(), after.end(), pid), after.end());
    UnifiedLogCapture log;
    // The reverse case: the fallback says no, but the named process has exited, so the
    // registration closes. One log line records which process that was.
    EXPECT_TRUE(registry::retireExitedClaimant(registration, [] { return false; }));
    EXPECT_TRUE(closed(registration));
    const std::string expected = "sector retirement request=" + registration.requestID.text() +
                                 ": exact claimant PID=" + std::to_string(pid) +
                                 " exited; filesystem health after an unclean exit is not certified";
    EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
}

TEST_F(ClaimantRetirementTest, AnIdReusedByAnotherProcessCountsAsExited) {
    auto self = *SectorProbeWorkerIdentity::forProcess(getpid());
    EXPECT_FALSE(hasExited(self));
    EXPECT_FALSE(isReplaced(self, self));
    auto earlier = self;
    // Same ID, but a start one second earlier: the recorded process must have ended before the
    // present one could get its number.
    earlier.startedSeconds -= 1;
    EXPECT_TRUE(hasExited(earlier));
    EXPECT_TRUE(isReplaced(self, earlier));
    EXPECT_TRUE(isReplaced(std::nullopt, earlier));
    auto otherBoot = self;
    otherBoot.bootSessionUUID = randomUuid();
    EXPECT_TRUE(hasExited(otherBoot));
    auto otherId = self;
    otherId.processID += 1;
    // isReplaced compares two processes under one ID, so a differing ID or owner is an error and
    // not an answer. No current process at all, as above, does count as replaced.
    EXPECT_EQ(outcomeOf([&] { isReplaced(self, otherId); }), ESTALE);
    auto otherOwner = self;
    otherOwner.owner += 1;
    EXPECT_EQ(outcomeOf([&] { isReplaced(self, otherOwner); }), ESTALE);
    EXPECT_TRUE(hasExited(otherOwner));

    const auto registration = place(false);
    addReceipt(registration, earlier);
    UnifiedLogCapture log;
    // The receipt names this test's own live process ID with the earlier start time, so the live
    // process doesn't keep the registration open.
    EXPECT_TRUE(registry::retireExitedClaimant(registration, nullptr));
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(ClaimantRetirementTest, WithoutAReceiptTheFallbackDecides) {
    const auto registration = place(false);
    // With neither credential nor receipt nothing is known about a claimant, so a missing fallback
    // counts as no and the registration stays open.
    EXPECT_FALSE(registry::retireExitedClaimant(registration, nullptr));
    EXPECT_FALSE(registry::retireExitedClaimant(registration, [] { return false; }));
    EXPECT_FALSE(closed(registration));
    EXPECT_TRUE(registry::retireExitedClaimant(registration, [] { return true; }));
    EXPECT_TRUE(closed(registration));

    // Its source-key record gone and no receipt: nobody can claim it any more.
    store.items().remove(handover::kRegistrationService, registration.sourceKey());
    const auto orphan = place(false);
    store.items().remove(handover::kRegistrationService, orphan.sourceKey());
    // Here even a missing fallback is enough, since without the source-key record no new claim can
    // begin.
    EXPECT_TRUE(registry::retireExitedClaimant(orphan, nullptr));
    EXPECT_TRUE(closed(orphan));
}

TEST_F(ClaimantRetirementTest, ACredentialIsTakenOnlyWhileTheRecordsAreThisRegistrations) {
    const auto registration = place(true);
    const auto newer = container.registration(3);
    store.items().write(handover::kRegistrationService, newer.sourceKey(), bytesOf(newer.encode()));
    // The source key names a newer registration, so the take is refused and the credential stays
    // in the store.
    EXPECT_EQ(outcomeOf([&] { registry::takeUnclaimedCredential(registration); }), ESTALE);
    EXPECT_TRUE(store.items().exists(handover::kCredentialService, registration.requestID.text()).value());

    // Restores the source key, so what follows depends on the credential's content alone.
    store.items().write(handover::kRegistrationService, registration.sourceKey(), bytesOf(registration.encode()));
    store.items().write(handover::kCredentialService, registration.requestID.text(), bytesOf("no envelope"));
    // Bytes that don't form an envelope give an empty result, not an error.
    EXPECT_FALSE(registry::takeUnclaimedCredential(registration));
    store.items().write(handover::kCredentialService, registration.requestID.text(), credential);
    EXPECT_EQ(registry::takeUnclaimedCredential(registration), credential);
    // Taking consumes the item, so a second take finds nothing.
    EXPECT_FALSE(registry::takeUnclaimedCredential(registration));
}

TEST_F(ClaimantRetirementTest, RefusalsOfTheProcessListing) {
    // Only the caller's own user may be listed. The second value, 2 to the 31st, lies just past
    // the signed 32-bit range and gets the same refusal.
    EXPECT_EQ(outcomeOf([] { fileSystemExtensionProcesses(uint32_t(getuid()) + 1); }), EPERM);
    EXPECT_EQ(outcomeOf([] { fileSystemExtensionProcesses(0x80000000u); }), EPERM);
    const auto registration = place(true);
    // The guard lasts to the end of the scope, so the calls for other users had to come first. All
    // three calls below refuse the main thread.
    AsMainThreadHere main;
    EXPECT_EQ(outcomeOf([] { fileSystemExtensionProcesses(uint32_t(getuid())); }), EDEADLK);
    EXPECT_EQ(outcomeOf([&] { registry::retireExitedClaimant(registration, nullptr); }), EDEADLK);
    EXPECT_EQ(outcomeOf([&] { registry::takeUnclaimedCredential(registration); }), EDEADLK);
}

}  // namespace
}  // namespace tessarine
