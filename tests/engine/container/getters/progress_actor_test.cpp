/*
 * Checks how progress steps and stages reach a host's C callbacks and how the host's answer
 * cancels the work. The host functions append what they receive to a call log behind the user data
 * pointer, and the tests compare that log with the return values and the cancelled flag. Once set,
 * the flag stays set for the life of the progress object.
 */
#include "engine/contracts/progress_actor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One log entry for all three callbacks. Notify fills a and b with its value and total; the stage
// callbacks fill w1 and w4 with the first and last of their four words. Fields that do not apply
// are zero.
struct Call {
    std::string kind;
    std::string text;  // "<null>" for none
    int64_t a, b;
    uint64_t w1, w4;
};

struct Host {
    std::vector<Call> calls;
    // Returned by hostNotify only; the tests change it between steps to ask for a cancel.
    int32_t answer = 0;
};

// A std::string must not be built from a null pointer, so a missing text gets a visible marker.
std::string show(const char* text) { return text ? text : "<null>"; }

int32_t hostNotify(void* userData, const char* text, int32_t value, int32_t total) {
    auto* host = static_cast<Host*>(userData);
    host->calls.push_back({"notify", show(text), value, total, 0, 0});
    return host->answer;
}

int32_t hostBegin(void* userData, const char* text, uint64_t w1, uint64_t, uint64_t, uint64_t w4) {
    auto* host = static_cast<Host*>(userData);
    host->calls.push_back({"begin", show(text), 0, 0, w1, w4});
    return 7;  // ignored
}

int32_t hostEnd(void* userData, const char* text, uint64_t w1, uint64_t, uint64_t, uint64_t w4) {
    auto* host = static_cast<Host*>(userData);
    host->calls.push_back({"end", show(text), 0, 0, w1, w4});
    return 7;
}

TEST(CallbackProgress, NoCallbacksMeansGoOn) {
    // Without callbacks nobody can ask for a stop, so steps and stages answer true and notify
    // answers 0.
    cCallbackProgress progress(nullptr);
    EXPECT_TRUE(progress.step(true));
    EXPECT_TRUE(progress.step(false));
    EXPECT_TRUE(progress.beginStage("a"));
    EXPECT_TRUE(progress.endStage("a"));
    EXPECT_EQ(progress.notify("Verifying password", 0, 0), 0);
    EXPECT_EQ(progress.cancelled, 0);
}

TEST(CallbackProgress, StepForwardsToNotifyAndCancelStops) {
    Host host;
    StorageProgressCallbacks callbacks{&host, hostNotify, nullptr, nullptr};
    cCallbackProgress progress(&callbacks);
    EXPECT_TRUE(progress.step(true));
    EXPECT_TRUE(progress.step(false));
    ASSERT_EQ(host.calls.size(), 2u);
    // A step carries no text. Its flag becomes the value, 200 for true and -200 for false, with a
    // total of 100.
    EXPECT_EQ(host.calls[0].text, "<null>");
    EXPECT_EQ(host.calls[0].a, 200);
    EXPECT_EQ(host.calls[0].b, 100);
    EXPECT_EQ(host.calls[1].a, -200);

    host.answer = 1;
    EXPECT_FALSE(progress.step(true));
    EXPECT_EQ(progress.cancelled, 1);
    // With the cancel set, stages answer false as well, so a caller may stop at whichever check
    // comes next.
    EXPECT_FALSE(progress.beginStage("next"));
    EXPECT_FALSE(progress.endStage("next"));

    host.answer = 0;  // a later zero answer leaves the cancel standing
    EXPECT_EQ(progress.notify("Password accepted", 1, 0), 0);
    EXPECT_EQ(progress.cancelled, 1);
    EXPECT_FALSE(progress.step(true));
}

TEST(CallbackProgress, StagesFallBackToNotify) {
    Host host;
    StorageProgressCallbacks callbacks{&host, hostNotify, nullptr, nullptr};
    cCallbackProgress progress(&callbacks);
    // Without stage callbacks, a stage's begin and end arrive as notify values 0 and 1, both with
    // a total of 0.
    progress.beginStage("x");
    progress.endStage("x");
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].text, "x");
    EXPECT_EQ(host.calls[0].a, 0);
    EXPECT_EQ(host.calls[0].b, 0);
    EXPECT_EQ(host.calls[1].text, "x");
    EXPECT_EQ(host.calls[1].a, 1);
    EXPECT_EQ(host.calls[1].b, 0);
}

TEST(CallbackProgress, StageCallbacksTakeTheWordsAndTheirAnswerIsIgnored) {
    Host host;
    StorageProgressCallbacks callbacks{&host, hostNotify, hostBegin, hostEnd};
    cCallbackProgress progress(&callbacks);
    // Both stage callbacks return 7, yet the answers are true and nothing is cancelled. Two log
    // entries in total show that notify was not called besides them.
    EXPECT_TRUE(progress.beginStage("s", 1, 2, 3, 4));
    EXPECT_TRUE(progress.endStage("s", 5, 6, 7, 8));
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].kind, "begin");
    EXPECT_EQ(host.calls[0].w1, 1u);
    EXPECT_EQ(host.calls[0].w4, 4u);
    EXPECT_EQ(host.calls[1].kind, "end");
    EXPECT_EQ(host.calls[1].w1, 5u);
    EXPECT_EQ(host.calls[1].w4, 8u);
    EXPECT_EQ(progress.cancelled, 0);
}

TEST(CallbackProgress, NotifyAnswersTheHostAndCancelSetsTheFlag) {
    Host host;
    // 89 shows that notify hands back the host's own number instead of a plain 0 or 1, and that an
    // answer other than 1 cancels too.
    host.answer = 89;
    StorageProgressCallbacks callbacks{&host, hostNotify, nullptr, nullptr};
    cCallbackProgress progress(&callbacks);
    EXPECT_EQ(progress.notify("50", 50, 100), 89);
    EXPECT_EQ(progress.cancelled, 1);

    cCallbackProgress quiet(nullptr);
    // Cancelling works from the program's own side, with no host attached.
    quiet.cancel();
    EXPECT_EQ(quiet.cancelled, 1);
    EXPECT_FALSE(quiet.beginStage("x"));
}

}  // namespace
