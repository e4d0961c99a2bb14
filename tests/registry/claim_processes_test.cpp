/*
 * Races two forked processes for one claim over a shared file store and checks that one gets the
 * credential while the other sees EBUSY. The children wait on a start pipe and send one line each
 * through a report pipe; the parent parses the lines and then reads the receipt, the closed record
 * and the write failure that the winner left behind. A second test claims under a registration
 * that has since been replaced and expects no receipt to remain.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/keychain/hand_over_keychain_items.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/write_failures.h"
#include "registry_test_support.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using namespace registrytest;
namespace registry = SectorProbeRegistry;

// What a call ended with: 0, a POSIX code, or a keychain status.
int outcomeOf(const std::function<void()>& call) {
    // Success is 0 here, unlike posixCodeOf, where it is -1. In this function -1 means an
    // exception of neither known type.
    try {
        call();
    } catch (const PlatformError& error) {
        return error.errorCode();
    } catch (const KeychainError& error) {
        return error.status();
    } catch (...) {
        return -1;
    }
    return 0;
}

// A child that waits for the start signal, runs `body` and writes its report
// to the pipe; exits without unwinding the test.
pid_t spawnChild(int startFd, int reportFd, const std::function<std::string()>& body) {
    const pid_t child = fork();
    // Returns in the parent, also with -1 when fork failed; the caller's ASSERT_GT on the pid
    // catches that.
    if (child != 0) return child;
    char go = 0;
    if (read(startFd, &go, 1) != 1) _exit(3);
    std::string report;
    try {
        report = body();
    } catch (...) {
        // The parent can't read a pid from this word, so claimed keeps its initial -1 and the test
        // fails with the line as its message.
        report = "exception";
    }
    report.push_back('\n');
    // A single write this short is atomic on a pipe, so the reports of the two children can't be
    // interleaved.
    if (write(reportFd, report.data(), report.size()) != ssize_t(report.size())) _exit(4);
    _exit(0);
}

class ClaimProcessesTest : public ::testing::Test {
protected:
    // Stores what a claim starts from: the registration under its source key, then the intent and
    // the credential under the request ID. The store lives inside folder, which is declared first
    // and so outlives it.
    void SetUp() override {
        store = std::make_shared<HandOverKeychainItems>(folder.path() + "/store", folder.path().size());
        scope = std::make_unique<ScopedKeychainValue>(store);
        const std::vector<Bytes> keyFiles{pattern(30, 8)};
        credential = SectorProbeCredentialEnvelope::encodeCredentials(bytesOf("pw"), keyFiles, std::nullopt);
        store->write(handover::kRegistrationService, g.sourceKey(), bytesOf(g.encode()));
        store->write(handover::kIntentService, g.requestID.text(), bytesOf(g.encode()));
        store->write(handover::kCredentialService, g.requestID.text(), credential);
    }
    void TearDown() override { scope.reset(); }

    ScratchFolder folder;
    std::shared_ptr<HandOverKeychainItems> store;
    std::unique_ptr<ScopedKeychainValue> scope;
    SectorProbeRegistration g = sampleRegistration(3);
    Bytes credential;
};

TEST_F(ClaimProcessesTest, OneProcessWinsAndReportsItsWriteFailure) {
    int start[2], report[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(report), 0);
    const Bytes expected = credential;
    // Runs in the child after the fork, on the child's own copy of the captured variables; what
    // the two processes share is the store on disk.
    const auto body = [&]() {
        SectorProbeClaimState state;
        KeychainData taken;
        const int claimed = outcomeOf([&] { taken = state.claim(g); });
        std::ostringstream line;
        line << getpid() << " " << claimed;
        if (claimed == 0) {
            // Operands of << are evaluated left to right, so EIO is published before ENOSPC and
            // the release comes last. A winner's line looks like "4711 0 1 0 0 0".
            line << " " << (taken == expected) << " " << outcomeOf([&] { registry::publishWriteFailure(g, EIO); })
                 << " " << outcomeOf([&] { registry::publishWriteFailure(g, ENOSPC); }) << " "
                 << outcomeOf([&] { state.release(g); });
        }
        return line.str();
    };
    const pid_t first = spawnChild(start[0], report[1], body);
    const pid_t second = spawnChild(start[0], report[1], body);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // The reading loop below ends when no write end is open. Left open here, the parent's own copy
    // would keep it waiting forever.
    close(report[1]);
    // One byte for each child. Both are forked by now, so they start close together.
    ASSERT_EQ(write(start[1], "gg", 2), 2);
    close(start[1]);
    std::string output;
    char buffer[256];
    ssize_t count;
    while ((count = read(report[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(count));
    close(report[0]);
    close(start[0]);
    for (const pid_t child : {first, second}) {
        int status = 0;
        waitpid(child, &status, 0);
        // Exit code 3 means the start signal was not read, 4 that the report was not fully
        // written.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::istringstream lines(output);
    int winners = 0, losers = 0;
    pid_t winner = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int pid = 0, claimed = -1;
        fields >> pid >> claimed;
        if (claimed == EBUSY) {
            ++losers;
            continue;
        }
        ASSERT_EQ(claimed, 0) << line;
        ++winners;
        winner = pid;
        int sameBytes = 0, publishFirst = -1, publishSecond = -1, released = -1;
        fields >> sameBytes >> publishFirst >> publishSecond >> released;
        EXPECT_EQ(sameBytes, 1);
        EXPECT_EQ(publishFirst, 0);
        EXPECT_EQ(publishSecond, 0);
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(winners, 1) << output;
    EXPECT_EQ(losers, 1) << output;

    const std::string request = g.requestID.text();
    EXPECT_EQ(store->read(handover::kCredentialService, request).status(), KeychainError::itemNotFound);
    const auto receipt = registry::loadWorkerReceipt(g);
    ASSERT_TRUE(receipt);
    // The receipt has to name the process that reported the win, not merely some process.
    EXPECT_EQ(receipt->worker.processID, winner);
    const auto closed = store->read(handover::kClosedService, request);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed.value(), bytesOf(g.encode()));
    // This process is a third one: it reads the failure but may not publish.
    const auto failure = registry::loadWriteFailure(g);
    ASSERT_TRUE(failure);
    // Both publish calls reported success, yet the first code stays: the later ENOSPC did not
    // overwrite EIO.
    EXPECT_EQ(failure->code, EIO);
    EXPECT_EQ(failure->worker, *receipt);
    EXPECT_EQ(outcomeOf([&] { registry::publishWriteFailure(g, EIO); }), ESTALE);
}

TEST_F(ClaimProcessesTest, ReplacedRegistrationRollsBackItsReceipt) {
    auto replacement = g;
    replacement.expiresAt = replacement.expiresAt.adding(-1);
    store->write(handover::kRegistrationService, g.sourceKey(), bytesOf(replacement.encode()));
    // With the credential gone as well, the claim must still end in ESTALE for the replaced
    // registration and not in the keychain's itemNotFound.
    store->remove(handover::kCredentialService, g.requestID.text());
    SectorProbeClaimState state;
    EXPECT_EQ(outcomeOf([&] { state.claim(g); }), ESTALE);
    EXPECT_EQ(store->read(handover::kWorkerService, g.requestID.text()).status(), KeychainError::itemNotFound);
    EXPECT_EQ(store->read(handover::kClosedService, g.requestID.text()).status(), KeychainError::itemNotFound);
}

}  // namespace
}  // namespace tessarine
