/*
 * Checks that text from outside cannot break the service's log into false lines, and that repeated
 * lines are held back and counted. Escaping and rate limiting are tested directly, with the times
 * passed in; the last test sends a hostile path through a running service and reads its log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "guard/control/service_log.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/running_guard.h"

namespace tessarine {
namespace {

using namespace guard_testing;

struct EscapeCase {
    std::string text;
    std::string line;
};

class ServiceLogEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ServiceLogEscaping, EveryControlByteBecomesVisibleText) {
    EXPECT_EQ(escapeLogText(GetParam().text), GetParam().line);
}

// Newline has the short form \n, while other control bytes and 0x7f become \x with two digits.
// Bytes from 0x80 up stay as they are, even the lone 0xff, which is not valid UTF-8. The NUL case
// gives its length, 8, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, ServiceLogEscaping,
    ::testing::Values(EscapeCase{"/m/plain name.tvc", "/m/plain name.tvc"},
                      EscapeCase{"/m/a\nMounted inventory: forged", "/m/a\\nMounted inventory: forged"},
                      EscapeCase{"cr\rtab\tesc\x1b del\x7f", "cr\\x0dtab\\x09esc\\x1b del\\x7f"},
                      // A backslash doubles, so "\\n" in a name cannot pass for an escaped newline.
                      EscapeCase{"back\\nslash", "back\\\\nslash"},
                      EscapeCase{std::string("nul\0byte", 8), "nul\\x00byte"},
                      EscapeCase{"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"}));

TEST(ServiceLogRate, AFewLinesPassPerWindowThenOneCountOfTheRest) {
    LogRateLimit limit(3);
    const auto start = std::chrono::steady_clock::now();
    // Three lines use up the window's allowance; the 50 that follow, at 0 to 490 ms, are held
    // back. The pass at 1 s reports those 50, and the next reports 0, since a count is handed over
    // once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.pass(start), 0u);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(limit.pass(start + std::chrono::milliseconds(i * 10)));
    EXPECT_EQ(limit.pass(start + std::chrono::seconds(1)), 50u) << "the next window opens with the count held back";
    EXPECT_EQ(limit.pass(start + std::chrono::seconds(1)), 0u);
}

TEST_F(GuardService, ARequestedPathWithANewlineStaysOneLogLine) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    ScopedRamfs ramfs(guard.file("ram\nMounted inventory: forged"));
    ASSERT_TRUE(ramfs.mounted);
    const std::string storage = ramfs.point + "/x.tvc";
    std::ofstream(storage) << "storage";
    // Refused, and logged: a file with two names.
    ASSERT_EQ(::link(storage.c_str(), (ramfs.point + "/y.tvc").c_str()), 0);
    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);
    using Action = StorageGuardMountRequest::Action;
    EXPECT_FALSE(askMount(guard, {status->instance, randomUuid(), Action::reserve, storage, {}, {}, true}).accepted);
    // Waiting for the escaped text first ensures the refusal is in the log before the lines are
    // read below; otherwise the loop could succeed on a log that lacks it.
    EXPECT_TRUE(guard.logs("ram\\nMounted inventory: forged/x.tvc")) << guard.log();
    std::istringstream lines(guard.log());
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.starts_with("Mounted inventory: forged")) << "a forged line: " << line;
}

}  // namespace
}  // namespace tessarine
