/*
 * Checks how approvals share, limit and remember questions to an administrator, using a check that
 * blocks on demand and a clock the test moves by hand. Four questions are first held open while
 * further requests arrive, then all are let go, and later requests show what was remembered. The
 * count of questions asked tells a remembered answer from a new one.
 */
#include "guard/control/polkit_approvals.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/support/eventually.h"

namespace tessarine {
namespace {

// A check that holds every question until the test lets go.
class HeldChecks {
public:
    // The check blocks the thread it is called on, so the approvals must call it away from the
    // thread that asks. Once released it stays released, and later questions are answered at once;
    // user 1002 is the one refused.
    PolkitApprovals::Check check() {
        return [this](const std::string&, const StorageGuardAuthorizationPeer& peer) {
            std::unique_lock guard(lock_);
            ++asked_;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
            return peer.uid != 1002;
        };
    }
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    int asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int asked_ = 0;
    bool released_ = false;
};

TEST(PolkitApprovals, OneQuestionPerUserAndFourInAllWithTheSameProcessWaitingForItsAnswer) {
    HeldChecks held;
    // Stands still until the test moves it, so a slow run cannot let an approval lapse.
    auto now = std::chrono::steady_clock::time_point{};
    auto approvals = std::make_shared<PolkitApprovals>(held.check(), [&] { return now; });
    std::vector<std::future<bool>> answers;
    auto ask = [&](uint32_t uid, int32_t pid) {
        auto promise = std::make_shared<std::promise<bool>>();
        answers.push_back(promise->get_future());
        approvals->approve(kModifyProtectionRight, {uid, pid, 1},
                           [promise](bool approved) { promise->set_value(approved); });
        // An index and not a reference, since a later push_back may move the futures.
        return answers.size() - 1;
    };
    auto answeredAtOnce = [&](size_t index) {
        return answers[index].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // Fills all four places, one per user.
    for (uint32_t uid : {1000u, 1001u, 1002u, 1003u}) ask(uid, int32_t(uid));
    ASSERT_TRUE(testing::eventually([&] { return held.asked() == 4; }));
    // The first joins the open question of 1000; the second is the same user from another process,
    // and the third would be a fifth question.
    const size_t sameProcess = ask(1000, 1000);
    const size_t otherProcess = ask(1000, 4000);
    const size_t fifthUser = ask(1004, 1004);
    EXPECT_FALSE(answeredAtOnce(sameProcess)) << "waits for the question it asked already";
    for (size_t refused : {otherProcess, fifthUser}) {
        ASSERT_TRUE(answeredAtOnce(refused)) << refused;
        EXPECT_FALSE(answers[refused].get()) << refused;
    }
    held.release();
    EXPECT_TRUE(answers[0].get());
    EXPECT_TRUE(answers[sameProcess].get()) << "the same answer";
    EXPECT_FALSE(answers[2].get()) << "the check's own refusal";
    EXPECT_EQ(held.asked(), 4);

    // An approval holds for 60 s for its one process and right; a refusal is
    // not kept.
    const size_t again = ask(1000, 1000);
    ASSERT_TRUE(answeredAtOnce(again));
    EXPECT_TRUE(answers[again].get());
    EXPECT_EQ(held.asked(), 4);
    // The refusal of 1002 was not kept, so the count goes from 4 to 5.
    EXPECT_FALSE(answers[ask(1002, 1002)].get());
    EXPECT_EQ(held.asked(), 5);
    auto otherRight = std::make_shared<std::promise<bool>>();
    approvals->approve(kPerformFileOperationRight, {1000, 1000, 1},
                       [otherRight](bool approved) { otherRight->set_value(approved); });
    EXPECT_TRUE(otherRight->get_future().get());
    EXPECT_EQ(held.asked(), 6) << "the other right is asked for";
    // Moves to exactly the end of the lifetime, where the approval no longer holds.
    now += PolkitApprovals::kApprovalLifetime;
    EXPECT_TRUE(answers[ask(1000, 1000)].get());
    EXPECT_EQ(held.asked(), 7) << "asked again after 60 s";
}

}  // namespace
}  // namespace tessarine
