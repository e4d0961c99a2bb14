/*
 * Checks log lines on standard error character for character. Each test lets a StderrCapture take
 * over the stream, calls the logger, the error helper or a macro, and compares what text()
 * returns.
 */
#include "engine/crypto/base/engine_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/crypto/base/stderr_capture.h"
#include "tests/support/regex_text.h"

namespace {

// The path is right-aligned in 40 columns: the 12 characters of fs-lib/a.cpp get 28 spaces of
// padding, and a 40-character path gets none. A longer path is printed uncut, as the 50-character
// one shows.
TEST(EngineLog, LinesOfEachLevelWithShortAndLongPaths) {
    const std::string longPath(50, 'p');
    struct Case {
        char level;
        const char* path;
        const char* expected;
    } cases[] = {
        {'E', "fs-lib/a.cpp", "[E]                             fs-lib/a.cpp: init:7 message 42\n"},
        {'W', "fs-lib/a.cpp", "[W]                             fs-lib/a.cpp: init:7 message 42\n"},
        {'E', "0123456789012345678901234567890123456789",
         "[E] 0123456789012345678901234567890123456789: init:7 message 42\n"},
    };
    for (const auto& c : cases) {
        // Created anew for each case, so a line never includes output from the case before.
        StderrCapture capture;
        engine_log_line(c.level, c.path, "init", 7, "message %d", 42);
        EXPECT_EQ(capture.text(), c.expected);
    }
    StderrCapture capture;
    engine_log_line('W', longPath.c_str(), "f", 1, "x");
    EXPECT_EQ(capture.text(), "[W] " + longPath + ": f:1 x\n");
}

TEST(EngineLog, NoMessageIsNull) {
    StderrCapture capture;
    const char* none = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    engine_log_line('E', "unit.cpp", "fn", 3, none);
#pragma GCC diagnostic pop
    EXPECT_EQ(capture.text(), "[E]                                 unit.cpp: fn:3 Null\n");
}

TEST(EngineLog, PrintErrorWritesCodeAndReturnsIt) {
    StderrCapture capture;
    // The code comes back unchanged, so a caller can log and return an error in one statement.
    EXPECT_EQ(engine_print_error(13, "fs-lib/storageFuncs.cpp", 99, "open"), 13);
    EXPECT_EQ(capture.text(), "[E]                  fs-lib/storageFuncs.cpp: open:99 Error '13'\n");
}

TEST(EngineLog, MacrosNameThisUnitRelativeToTheRepository) {
    StderrCapture capture;
    ENGINE_LOG_ASSERT("volume missing");
    std::string line = capture.text();
    // TestBody is the method that the TEST macro generates. The line number is matched as digits
    // only, so edits above do not break the test.
    EXPECT_TRUE(tessarine::test::regexMatch(line, R"(\[E\] +tests/engine/crypto/base/engine_log_test\.cpp: )"
                                                  R"(TestBody:\d+ Assertion! volume missing\n)"))
        << line;
}

}  // namespace
