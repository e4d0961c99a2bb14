/*
 * Checks how a user query asks whether to stop and how it passes reports on to a progress object.
 * The stop request is a flag the query reaches through a pointer, so the tests change it from
 * outside and watch the query clear it. Query and RecordingProgress give scripted answers and
 * record what they were sent.
 */
#include "engine/contracts/user_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/contracts/progress_actor.h"

namespace {

struct Query : iUserQuery {
    int answer = 0;
    std::vector<std::string> asked;
    // Joins message, caption and style with bars; a null caption leaves no trace, which is how the
    // expected text below shows that none was passed.
    int askQuestion(const char* message, const char* caption, int style) override {
        asked.push_back(std::string(message) + (caption ? "|caption" : "") + "|" + std::to_string(style));
        return answer;
    }
};

struct RecordingProgress : cProgressActor {
    struct Call {
        std::string text;
        int32_t value, total;
    };
    std::vector<Call> calls;
    int32_t answer = 0;
    bool step(bool) override { return true; }
    bool beginStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    bool endStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override { return true; }
    int32_t notify(const char* text, int32_t value, int32_t total) override {
        calls.push_back({text ? text : "<null>", value, total});
        // Follows the answer both ways, so a later answer of 0 withdraws an earlier stop.
        cancelled = answer != 0;
        return answer;
    }
};

TEST(UserQuery, AsksToStopOnlyWhenAStopWasRequested) {
    Query query;
    // No flag is attached yet, so the answer is no and nobody is asked.
    EXPECT_FALSE(query.askStopProcess("Read file"));
    EXPECT_TRUE(query.asked.empty());

    RecordingProgress progress;
    query.useStopFlag(&progress.cancelled);
    progress.cancelled = 1;
    query.answer = 6;
    EXPECT_TRUE(query.askStopProcess("Read file"));
    ASSERT_EQ(query.asked.size(), 1u);
    EXPECT_EQ(query.asked[0], "Do you want to stop process 'Read file'?|36");
    EXPECT_EQ(progress.cancelled, 1);

    query.answer = 7;  // "no" clears the request
    EXPECT_FALSE(query.askStopProcess("Write file"));
    EXPECT_EQ(progress.cancelled, 0);
}

TEST(UserQuery, SharedQueryAnswersNoAndClearsTheRequest) {
    // Overrides nothing, so the base class's own askQuestion answers.
    struct Plain : iUserQuery {
    } query;
    uint8_t flag = 1;
    query.useStopFlag(&flag);
    EXPECT_FALSE(query.askStopProcess("x"));
    EXPECT_EQ(flag, 0);
}

TEST(UserQuery, ReportsGoThroughTheProgressObject) {
    Query query;
    query.reportPercent(10);  // no progress object: nothing happens
    EXPECT_EQ(query.stopFlag(), 0);

    RecordingProgress progress;
    query.setProgress(&progress);
    query.reportPercent(42);
    query.reportStepStart("Compacting archive");
    progress.answer = 1;
    query.reportStepEnd("Move clusters");
    ASSERT_EQ(progress.calls.size(), 3u);
    // A percentage travels as value 42 of 100 without text; a step start sends value 1 and a step
    // end value 0.
    EXPECT_EQ(progress.calls[0].text, "<null>");
    EXPECT_EQ(progress.calls[0].value, 42);
    EXPECT_EQ(progress.calls[0].total, 100);
    EXPECT_EQ(progress.calls[1].text, "Compacting archive");
    EXPECT_EQ(progress.calls[1].value, 1);
    EXPECT_EQ(progress.calls[1].total, 0);
    EXPECT_EQ(progress.calls[2].value, 0);
    // The answer 1 to the last report now shows as a stop request.
    EXPECT_EQ(query.stopFlag(), 1);
    progress.answer = 0;
    query.reportPercent(50);
    EXPECT_EQ(query.stopFlag(), 0);
}

}  // namespace
